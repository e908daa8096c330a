// The forms of the x87 escapes that the escape table binds (load_store.cpp,
// control.cpp). Each runs after the protocol's checks, memory access and
// record, and returns 0, an exception number 1-7 or a fault status.
#pragma once

#include "cpu/x87/x87.h"

// Loads, stores, constants and stack instructions.
CpuStatus FpuLoadReal32(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadReal64(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadReal80(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadInt16(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadInt32(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadInt64(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadBcd(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreReal32(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopReal32(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreReal64(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopReal64(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopReal80(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreInt16(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopInt16(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreTruncInt16(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreInt32(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopInt32(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreTruncInt32(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopInt64(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreTruncInt64(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopBcd(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadRegister(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadOne(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadL2T(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadL2E(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadPi(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadLg2(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadLn2(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadZero(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreRegister(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopRegister(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopRegisterQuietly(CpuContext* context, FpuOperand& operand);
CpuStatus FpuExchange(CpuContext* context, FpuOperand& operand);
CpuStatus FpuExchangeAlias(CpuContext* context, FpuOperand& operand);
CpuStatus FpuFree(CpuContext* context, FpuOperand& operand);
CpuStatus FpuFreePop(CpuContext* context, FpuOperand& operand);
CpuStatus FpuDecrementTop(CpuContext* context, FpuOperand& operand);
CpuStatus FpuIncrementTop(CpuContext* context, FpuOperand& operand);
CpuStatus FpuChangeSign(CpuContext* context, FpuOperand& operand);
CpuStatus FpuAbsolute(CpuContext* context, FpuOperand& operand);

// Control, environment and examination.
CpuStatus FpuStoreControl(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadControl(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreStatus(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreStatusAx(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreEnvironment(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadEnvironment(CpuContext* context, FpuOperand& operand);
CpuStatus FpuSaveState(CpuContext* context, FpuOperand& operand);
CpuStatus FpuRestoreState(CpuContext* context, FpuOperand& operand);
CpuStatus FpuClearExceptions(CpuContext* context, FpuOperand& operand);
CpuStatus FpuInitialise(CpuContext* context, FpuOperand& operand);
CpuStatus FpuNothing(CpuContext* context, FpuOperand& operand);
CpuStatus FpuTest(CpuContext* context, FpuOperand& operand);
CpuStatus FpuExamine(CpuContext* context, FpuOperand& operand);
