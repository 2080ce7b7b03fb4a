/* The exports of the call frame itself: the store's life, the log, the version and the two
   settings flags. */
#include "Corvane.h"

#include "C_CorvaneData.h"
#include "C_CorvaneLogger.h"
#include "C_FILE_API_Logger.h"
#include "Conversions.h"
#include "ExportGuard.h"
#include "Platform.h"

#include <cstdio>
#include <vector>

// Each export runs inside guardExport and opens a logger scope of its own, then records its result
// and returns 0 for success or 1 for failure. The store behind C_CorvaneData::getInstance is
// shared: initCorvane succeeds when that call yields one, closeCorvane destroys it, and the two
// flag exports read it through reportFlag. The log name comes from the logger and the version from
// the module's file resource, so neither needs the store. Values go back through the caller's
// pointers, which are tested for null before they are written.
CORVANE_API int CORVANE_CALL initCorvane(void) {
    return guardExport([] {
        C_FILE_API_Logger logger("initCorvane");
        int result = 1;
        if (C_CorvaneData::getInstance() != nullptr) {
            traceInfo("initCorvane : Initialisation Corvane OK ");
            result = 0;
        }
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}

CORVANE_API int CORVANE_CALL closeCorvane(void) {
    return guardExport([] {
        C_FILE_API_Logger logger("closeCorvane");
        // The store goes while the logger scope is still open, so the records below are written
        // without it. A pointer taken earlier from getInstance must not be used after this.
        C_CorvaneData::destroyInstance();
        traceInfo("Closing Corvane OK ");
        const int result = 0;
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}

// The caller's buffer must hold CORVANE_TEXT_CAPACITY characters, since that is the limit handed
// to fromString.
CORVANE_API int CORVANE_CALL getNameLog(char* NameOfLog) {
    return guardExport([NameOfLog] {
        C_FILE_API_Logger logger("getNameLog");
        int result = 1;
        if (NameOfLog != nullptr) {
            fromString(C_CorvaneLogger::getInstance().getLogFileName(), NameOfLog,
                       CORVANE_TEXT_CAPACITY);
            // Traced from the caller's buffer after it is filled, so the log shows what the caller
            // received.
            logger.setOutParam("NameOfLog ", NameOfLog);
            result = 0;
        } else {
            logger.setOutParam("NameOfLog ", "[null]");
        }
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}

// The text reaches the log as the [in] parameter of this call; there is no separate write. The
// result is 0 even for a null text.
CORVANE_API int CORVANE_CALL writeLog(const char* LogToWrite) {
    return guardExport([LogToWrite] {
        C_FILE_API_Logger logger("writeLog");
        logger.setInParam("LogToWrite ", LogToWrite);
        logger.traceParams(0);
        const int result = 0;
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}

CORVANE_API int CORVANE_CALL getVersionDll(char* VersionDll) {
    return guardExport([VersionDll] {
        C_FILE_API_Logger logger("getVersionDll");
        int result = 1;
        const wchar_t* const moduleName = L"Corvane.dll";
        DWORD handle = 0;
        // Zero means that the module or its version resource could not be read; the call then ends
        // with 1 and leaves the buffer alone.
        const DWORD size = GetFileVersionInfoSizeW(moduleName, &handle);
        if (VersionDll != nullptr && size != 0) {
            // VerQueryValueW sets info to a place inside this block, so info is valid only while
            // the block lives.
            std::vector<unsigned char> block(size);
            VS_FIXEDFILEINFO* info = nullptr;
            UINT length = 0;
            // The order matters: the block is filled first, then its root entry is looked up, and
            // the pointer and length are tested before any field is read.
            if (GetFileVersionInfoW(moduleName, 0, size, block.data()) &&
                VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&info), &length) &&
                info != nullptr && length >= sizeof(VS_FIXEDFILEINFO)) {
                std::snprintf(VersionDll, CORVANE_VERSION_CAPACITY, "%d.%d.%d.%d",
                              static_cast<int>(HIWORD(info->dwFileVersionMS)),
                              static_cast<int>(LOWORD(info->dwFileVersionMS)),
                              static_cast<int>(HIWORD(info->dwFileVersionLS)),
                              static_cast<int>(LOWORD(info->dwFileVersionLS)));
                logger.setOutParam("VersionDll ", VersionDll);
                result = 0;
            }
        }
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}

namespace {
/* Hands one settings flag to the caller; creating the store inside the scope puts its
   records between Entering and the [out] record. */
int reportFlag(const char* scope, const char* entry, int* flag, bool C_CorvaneData::*member) {
    C_FILE_API_Logger logger(scope);
    C_CorvaneData* data = C_CorvaneData::getInstance();
    int result = 1;
    // Both pointers must be good before the flag is written; on failure the caller's value stays
    // as it was. A missing store with a good flag pointer gives 1 and no entry for the flag.
    if (flag != nullptr && data != nullptr) {
        *flag = data->*member ? 1 : 0;
        logger.setOutParam(entry, toString(*flag));
        result = 0;
    } else if (flag == nullptr) {
        logger.setOutParam(entry, "[null]");
    }
    logger.setOutParam("Result ", toString(result));
    logger.traceParams(1);
    return result;
}
} // namespace

// The member pointer tells reportFlag which setting to read, so a further flag needs only another
// wrapper like this one.
CORVANE_API int CORVANE_CALL getRollbackAvailable(int* RollBackAvailable) {
    return guardExport([RollBackAvailable] {
        return reportFlag("getRollbackAvailable", "RollBackAvailable ", RollBackAvailable,
                          &C_CorvaneData::m_bRollback);
    });
}

CORVANE_API int CORVANE_CALL getRetryAvailable(int* RetryAvailable) {
    return guardExport([RetryAvailable] {
        return reportFlag("getRetryAvailable", "RetryAvailable ", RetryAvailable,
                          &C_CorvaneData::m_bRetry);
    });
}
