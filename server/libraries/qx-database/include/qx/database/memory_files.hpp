#pragma once
// Texts that the driver reads only from files (a certificate authority, a client certificate or key
// given inline in the configuration), held in files of the process's own memory.

#include <string>
#include <string_view>

#include "qx/database/pg.hpp"

namespace qx::database {

// The path of a file holding `contents`: a file in the process's memory, readable by its owner alone,
// never written to disk, not passed to programs the process starts, and gone with the process. It
// lasts as long as the process, since a pool opens connections, which read it again, at any time;
// the same contents give the same file. `what` names the setting in a failure.
PgResultOf<std::string> memory_file(std::string_view what, std::string_view contents);

} // namespace qx::database
