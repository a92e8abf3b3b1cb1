// The network layer: drivers and workstation numbers, the dialog-file lock protocol with its
// change notices, and the shared Fileblock operations the mail program calls instead of the
// engine's own.
//   drivers.h  network types, NetDriver, StartNetwork/StopNetwork, engine start and exit
//   locking.h  NetRecord, lock list, ChangeSet, Readlock and exclusive lock, notices
//   shared.h   OpenSharedFileblock and friends, the Shared... record and key operations
#pragma once
#include "net/drivers.h"
#include "net/locking.h"
#include "net/shared.h"
