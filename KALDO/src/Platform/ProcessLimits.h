// Limits the operating system sets on the running process.
#pragma once

namespace KALDO::Platform {

// Raises the soft limit of open files to the hard limit. An upload holds
// every file of its folder open until it ends, so the usual soft limit of
// 1,024 would refuse a folder of more than a thousand files; no descriptor
// of the program goes through select, which breaks from 1,024 up. True when
// the soft limit is the hard limit afterwards.
bool raiseOpenFileLimit();

}  // namespace KALDO::Platform
