// The Python probes: one child process each, its standard output read whole.

#include "qx/python/python.hpp"

#include <array>

#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "qx/common/child_process.hpp"
#include "qx/common/env.hpp"

namespace qx::python {

namespace {

// The views point at string literals, which live as long as the program, so entries can be handed
// out by reference and never own their text.
struct PythonVariant {
  std::string_view name;
  std::string_view format; // "{}" stands for the payload
};

// The entries must stand in the order of PythonError::Kind, because variant_of finds them by
// position. A new kind needs its entry at the same place and a larger array size; with too few
// entries the compiler would silently fill the end with empty ones.
constexpr std::array<PythonVariant, 27> python_variants{{
    {"OutputEncodingError", "Error converting stdout utf-8 stream to string: {}"},
    {"WrongEnvPath", "Environment variable PATH contains invalid characters: {}"},
    {"VenvCreationPanic", "Creation of the environment panicked: {}"},
    {"VenvCreationError", "Creation of environment finished with errors: {}"},
    {"VenvCreationParseError", "Failed to extract environment from output: {}"},
    {"InterpreterResolutionPanic", "Deciding the current Python environment panicked: {}"},
    {"InterpreterResolutionError", "Deciding the current Python environment finished with errors: {}"},
    {"InterpreterResolutionParseError", "Failed to extract interpreter from output: {}"},
    {"InstanceExtractionError", "Error instance name from path '{}'."},
    {"InstanceUpgradePanic", "Upgrade of instance panicked: {}"},
    {"InstanceUpgradeError", "Upgrade of instance finished with errors: {}"},
    {"EmptyVersionFile", "The file .version for this instance is empty."},
    {"InvalidVersionFormat", "Invalid version format in .version file: {}"},
    {"InvalidVersionFile", "Failed to read .version file: {}"},
    {"EnvironmentVariablesPropagationError", "Error propagating venv environment variables: {}"},
    {"ScriptsFolderResolutionFailure", "Getting Python scripts folder failed: {}"},
    {"ScriptsFolderResolutionError", "Getting Python scripts folder finished with errors: {}"},
    {"ScriptsFolderNotFound", "Python scripts folder does not exist: {}"},
    {"PythonBinaryNotFound", "Python binary not found in scripts folder: {}"},
    {"QuorilexVersionResolutionFailure", "Unexpected error resolving the quorilex package version: {}"},
    {"QuorilexVersionResolutionError", "Resolving the quorilex package version finished with errors: {}"},
    {"PyenvPythonResolutionFailure", "Resolving the Python binary of the Python virtual environment failed: {}"},
    {"PyenvPythonResolutionError",
     "Resolving the Python binary of the Python virtual environment finished with errors: {}"},
    {"PyenvPythonNotFound", "Python binary of the Python virtual environment not found: {}"},
    {"PyenvPythonScriptsResolutionFailure",
     "Resolving the scripts folder of the Python virtual environment failed: {}"},
    {"PyenvPythonScriptsResolutionError",
     "Resolving the scripts folder of the Python virtual environment finished with errors: {}"},
    {"PyenvPythonScriptsNotFound", "Scripts folder of the Python virtual environment not found: {}"},
}};

// The codes run without gaps from 5001, so 5001 is entry 0 and ScriptsFolderNotFound, 5018, is
// entry 17. The index isn't checked, so the kind must be one of the declared values.
const PythonVariant& variant_of(PythonError::Kind kind) {
  return python_variants[static_cast<std::size_t>(kind) - 5001];
}

// A probe reports failure when the child could not be run, and error when it ran but did not end
// with exit status 0. Output that isn't UTF-8 has one kind common to both probes.
struct ProbeKinds {
  PythonError::Kind failure;
  PythonError::Kind error;
};

// Runs "python -c <program>"; the trimmed standard output, or the probe's error.
std::expected<std::string, PythonError> run_probe(std::string_view program, ProbeKinds kinds) {
  const std::string interpreter = common::executable_path("python").string();
  const std::array<std::string, 2> args{"-c", std::string(program)};
  auto ran = common::run_child(interpreter, args);
  if (!ran)
    return std::unexpected(PythonError{kinds.failure, common::errno_text(ran.error())});
  // This is the raw status as wait reports it, not the exit code, so it has to be read through the
  // macros.
  const int status = ran->status;
  const std::string& output = ran->out;
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED comes first; a child ended
  // by a signal counts as an error too. Output written before a bad end is ignored.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(PythonError{kinds.error, common::wait_status_text(status)});
  if (!common::is_valid_utf8(output))
    return std::unexpected(PythonError{PythonError::Kind::OutputEncodingError, "invalid utf-8 sequence"});
  // Python's print adds a newline, which must not become part of a path or version. For "/usr/bin"
  // and a newline, first is 0 and last is 7, so 8 characters are kept.
  const auto first = output.find_first_not_of(" \t\r\n\f\v");
  // Output of nothing but white space gives an empty text, not an error; without this return,
  // substr would throw for a start of npos.
  if (first == std::string::npos)
    return std::string();
  const auto last = output.find_last_not_of(" \t\r\n\f\v");
  return output.substr(first, last - first + 1);
}

} // namespace

// The placeholder is replaced by hand because the format is known only at run time. Only the first
// "{}" is filled, so braces inside the payload stay as they are, and a format without a
// placeholder, as for EmptyVersionFile, drops the payload.
std::string PythonError::message() const {
  std::string text(variant_of(kind).format);
  if (const auto at = text.find("{}"); at != std::string::npos)
    text.replace(at, 2, payload);
  return text;
}

// The payload is printed quoted and escaped, for example ScriptsFolderNotFound("/opt/x").
// EmptyVersionFile carries nothing to show, so its name stands alone.
std::string PythonError::debug() const {
  if (kind == Kind::EmptyVersionFile)
    return std::string(variant_of(kind).name);
  return fmt::format("{}({:?})", variant_of(kind).name, payload);
}

Result<std::filesystem::path> python_scripts_folder() {
  auto text =
      run_probe("import sysconfig; print(sysconfig.get_path('scripts'))",
                {PythonError::Kind::ScriptsFolderResolutionFailure, PythonError::Kind::ScriptsFolderResolutionError});
  if (!text)
    return fail(std::move(text).error());
  std::filesystem::path folder(*text);
  struct stat info {};
  // An empty answer from the probe ends here as well: stat fails on an empty path, and the error
  // then has an empty payload. Links are followed, so one whose target is gone counts as not
  // found.
  if (::stat(folder.c_str(), &info) != 0)
    return fail(PythonError{PythonError::Kind::ScriptsFolderNotFound, folder.string()});
  return folder;
}

// If the package isn't installed, the Python program ends with an uncaught exception and exit
// status 1, which arrives here as QuorilexVersionResolutionError. The text isn't checked for the
// form of a version, so an empty output is returned as an empty string.
Result<std::string> python_quorilex_version() {
  auto text = run_probe(
      "from importlib.metadata import version; print(version('quorilex'))",
      {PythonError::Kind::QuorilexVersionResolutionFailure, PythonError::Kind::QuorilexVersionResolutionError});
  if (!text)
    return fail(std::move(text).error());
  return std::move(*text);
}

} // namespace qx::python
