#pragma once
// Joins of two operators: TZDBAOJoin pairs the rows of its inputs by key pairs and an ON
// condition, as a hash join through TZDBJoinKeyTable when the keys allow and pair by pair
// otherwise. Used by the SELECT planner for the joins of FROM; a join belongs to the thread
// running its tree.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/sql/joinkeytable.h"
#include "db/sql/sqloperators.h"

namespace zdb {

enum : uint8_t { jkCross = 0, jkInner = 1, jkLeft = 2, jkRight = 3, jkFull = 4 };

// Cross, inner, left, right and full joins. Each driving row is offered every scanned row
// with its key (found through a hash table of the scanned keys when both sides of each key
// pair share a base type; otherwise by trying every scanned row): a pair matches when every
// key pair is equal (compared in one type; NULL never matches) and the ON condition holds,
// so repeated keys and conditions without keys never lose matches. With the key table, the
// scanned rows are read once and held in memory (only the columns the join reads), and each
// row's key is made once into bytes in the key types; a driving row's key is made the same
// way and looked up.
class TZDBAOJoin : public TZDBAO {
public:
    TZDBAOJoin(std::unique_ptr<TZDBAO> left, std::unique_ptr<TZDBAO> right, uint8_t joinKind, bool natural,
               const TZDBFields* leftKeyItems, const TZDBFields* rightKeyItems,
               std::unique_ptr<TZDBExpression> onCondition);
    void Run(bool requestLive, IZDBExprFieldSource* outerA = nullptr,
             IZDBExprFieldSource* outerB = nullptr) override;
    void InternalFirst() override;
    void InternalNext() override;
    bool InternalEof() override { return AtEnd != 0; }
    int64_t InternalGetRecordCount() override;

    uint8_t JoinKind;
    std::vector<int32_t> LeftKeys, RightKeys;
    std::unique_ptr<TZDBExpression> OnCondition;
    uint8_t AtEnd = 0;
    int32_t MatchCount = 0;
    // Row pairs whose keys and ON condition were tested (the work the join did).
    int64_t PairsTried = 0;

protected:
    void CollectRows(TZDBRowStore& rows) override;
    bool CanStream() const override;

private:
    std::vector<TZDBBaseDataType> keyTypes_;
    bool pairMatches();
    bool advance();
    // The scanned rows to try for the current driving row: every row, or, when the keys
    // allow, the run of rows with the driving row's key found through the key table.
    void buildKeyIndex();
    bool firstCandidate();
    bool nextCandidate();
    bool gotoCandidate();
    TZDBJoinKeyTable keyTable_;
    std::string keyBytes_; // the key being made
    TZDBVariant probeValue_;
    // The run of the current driving row's key; every held row when allRows_.
    const uint32_t* run_ = nullptr;
    bool allRows_ = false;
    // The scanned rows (every row, in the scanned input's order) with the columns the join
    // reads, and the one a candidate stands on.
    TZDBRowStore scanRows_;
    TZDBAORow candidateRow_;
    bool indexed_ = false;
    size_t candidate_ = 0, candidateEnd_ = 0;
    TZDBAO* driving() const { return JoinKind == jkRight ? right_.get() : left_.get(); }
    TZDBAO* scanned() const { return JoinKind == jkRight ? left_.get() : right_.get(); }
    enum class Step { Start, InRow, Unmatched };
    Step step_ = Step::Start;
    int64_t scanIndex_ = 0;
    std::vector<bool> scanMatched_; // full join: scanned rows that found a partner
    bool pendingDrivingAdvance_ = false;
};

} // namespace zdb
