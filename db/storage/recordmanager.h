#pragma once
// The record manager interface shared by the disk, memory and temporary engines: the records
// of one table in the engine's own storage, addressed by record ID (recordid.h) and navigated
// in physical order through navigation requests (indexintf.h).
#include <cstdint>

#include "db/storage/indexintf.h"
#include "db/storage/recordid.h"

namespace zdb {

// Result of a navigation request: grOK, grBOF, grEOF, grError.
using TZDBGetResult = uint8_t;

// Chooses among the records a scan reads (TZDBBaseRecordManager::StepToChosen).
class TZDBRecordChooser {
public:
    // Whether the scan stops at the record just read, which the request's RecordID names:
    // record is its memory image, in the request's buffer or, where the stored record is that
    // image, on its page (copied into the buffer once taken).
    virtual bool Takes(const void* record) = 0;

protected:
    ~TZDBRecordChooser() = default;
};

class TZDBBaseRecordManager {
public:
    virtual ~TZDBBaseRecordManager() = default;

    virtual void EmptyRecords(int32_t sessionID) = 0;
    virtual bool InsertRecord(int32_t sessionID, const void* memoryRecord, TZDBRecordID& recordID) = 0;
    virtual bool UpdateRecord(int32_t sessionID, const void* memoryRecord, const TZDBRecordID& recordID) = 0;
    virtual bool DeleteRecord(int32_t sessionID, const TZDBRecordID& recordID) = 0;
    // Physical-order navigation: gmNext / gmPrior from the request's position (Bof and Eof
    // stand before the first and after the last record); gmCurrent reads the record at
    // request.RecordID (grError when there is none). A nil RecordBuffer only moves.
    virtual void GetRecord(int32_t sessionID, TZDBNavigationRequest& request) = 0;
    // GetRecord with request.GetMode repeated until chooser takes the record read or the steps
    // end (the request as the last step left it). An engine may keep a page between the steps
    // of one call; the chooser reads only the record it is given.
    virtual void StepToChosen(int32_t sessionID, TZDBNavigationRequest& request, TZDBRecordChooser& chooser) {
        for (;;) {
            GetRecord(sessionID, request);
            if (request.Result != grOK) return;
            request.Bof = request.Eof = false;
            if (chooser.Takes(request.RecordBuffer)) return;
        }
    }
    virtual int CompareRecordIDs(const TZDBRecordID& a, const TZDBRecordID& b) = 0;
    // Approximate 1-based physical position, -1 when unknown.
    virtual int64_t GetRecordPosition(int32_t sessionID, const TZDBRecordID& recordID) = 0;
};

} // namespace zdb
