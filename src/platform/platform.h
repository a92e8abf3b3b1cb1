// The platform layer: everything the programs need of the machine, behind one seam.
//   screen.h   cell screen, text window, cursor, attributes, ordinary text output
//   console.h  keys, delays, tones, screen session, program end, terminal/virtual backends
//   files.h    DOS-style file services, sharing, region locks, fault injection
//   heap.h     the heap budget
//   machine.h  date, time, environment, command line, host name, kernel version
//   netware.h  the NetWare-style shell (a stand-in without a shell; fakes in tests)
#pragma once
#include "platform/console.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "platform/machine.h"
#include "platform/netware.h"
#include "platform/screen.h"
