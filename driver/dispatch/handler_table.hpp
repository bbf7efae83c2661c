// SPDX-License-Identifier: MIT
// The table of security handlers and the dispatcher that runs them in order for each request.
#pragma once

#include "../include/device_path_node.hpp"

inline constexpr UINT32 AUTH_OP_VERIFY = 0x00000001;
inline constexpr UINT32 AUTH_OP_DEFER = 0x00000002;
inline constexpr UINT32 AUTH_OP_MEASURE = 0x00000004;
inline constexpr UINT32 AUTH_OP_CONNECT_POLICY = 0x00000008;
inline constexpr UINT32 AUTH_OP_STATE = 0x00000010;
inline constexpr UINT32 AUTH_OP_NEEDS_IMAGE = 0x80000000;

// A handler must neither free nor change the path or the buffer: both belong to the caller.
using SecurityHandlerFn = EFI_STATUS (*)(UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file,
                                         VOID* fileBuffer, UINT64 fileSize, bool bootPolicy);

struct SecurityHandlerEntry {
  UINT32 OperationMask;
  SecurityHandlerFn Handler;
};

// The row a running dispatch is at. Dispatches nest when a handler makes a request of its own;
// the innermost is first.
struct DispatchCursor {
  UINT32 Row;
  DispatchCursor* Outer;
};

// Rows without AUTH_OP_MEASURE come first, in registration order; the last MeasureCount rows
// are the measurement handlers, in registration order. Rows are never removed.
struct SecurityHandlerTableRecord {
  SecurityHandlerEntry* Entries;
  UINT32 Count;
  UINT32 Capacity;
  UINT32 MeasureCount;
  // The masks of handlers whose registration failed (the LostOperations rule): a request one of
  // them would have been asked about is refused with EFI_ACCESS_DENIED before any handler runs,
  // as no check at all must not pass for a check passed.
  UINT32 LostOperations;
  // The running dispatches, so that a row registered from inside a handler at or before a
  // dispatch's row moves that dispatch along with the rows behind it: no row runs twice.
  DispatchCursor* ActiveDispatch;
};

inline constexpr UINT32 SECURITY_HANDLER_TABLE_GROWTH = 16;

extern constinit SecurityHandlerTableRecord SecurityHandlerTable;

void ResetSecurityHandlerTable();

EFI_STATUS RegisterSecurityHandler(SecurityHandlerFn handler, UINT32 mask);

EFI_STATUS DispatchSecurityHandlers(UINT32 operation, UINT32 authenticationStatus,
                                    const EFI_DEVICE_PATH_PROTOCOL* file, VOID* fileBuffer, UINT64 fileSize,
                                    bool bootPolicy);
