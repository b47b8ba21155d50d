// Where settings live in a file (the native build), a missing file is the administrator's
// mistake, not "no setting": the commands that read say so.
#pragma once

namespace pelvanox::ctl {

#ifdef _WIN32
inline void RequireStore() {}
#else
// Throws ToolError (exit 3) naming the store file when it does not exist.
void RequireStore();
#endif

}  // namespace pelvanox::ctl
