#pragma once
// What the server needs to know of the Python installation it can see: the interpreter's scripts
// folder and the installed version of the product's package. Each probe runs "python -c <program>"
// from the search path and reads its standard output; both block until the child has ended.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "qx/error.hpp"

namespace qx::python {

struct PythonError {
  static constexpr std::string_view type_name = "PythonError";

  // The codes 5001 to 5027, in their declared order.
  enum class Kind : std::uint16_t {
    OutputEncodingError = 5001,
    WrongEnvPath,
    VenvCreationPanic,
    VenvCreationError,
    VenvCreationParseError,
    InterpreterResolutionPanic,
    InterpreterResolutionError,
    InterpreterResolutionParseError,
    InstanceExtractionError,
    InstanceUpgradePanic,
    InstanceUpgradeError,
    EmptyVersionFile,
    InvalidVersionFormat,
    InvalidVersionFile,
    EnvironmentVariablesPropagationError,
    ScriptsFolderResolutionFailure,
    ScriptsFolderResolutionError,
    ScriptsFolderNotFound,
    PythonBinaryNotFound,
    QuorilexVersionResolutionFailure,
    QuorilexVersionResolutionError,
    PyenvPythonResolutionFailure,
    PyenvPythonResolutionError,
    PyenvPythonNotFound,
    PyenvPythonScriptsResolutionFailure,
    PyenvPythonScriptsResolutionError,
    PyenvPythonScriptsNotFound,
  };

  Kind kind;
  // The payload as the message shows it: an I/O error's text, an exit status's text, a path or a text.
  std::string payload;

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  // The variant's name and its payload in parentheses.
  std::string debug() const;
};

// The interpreter's scripts folder ("import sysconfig; print(sysconfig.get_path('scripts'))"); a
// folder whose metadata cannot be read is ScriptsFolderNotFound.
Result<std::filesystem::path> python_scripts_folder();

// The installed version of the "quorilex" package, as printed.
Result<std::string> python_quorilex_version();

} // namespace qx::python
