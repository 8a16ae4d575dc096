#pragma once
// Built-in functions of SQL expressions: string, date-time and numeric functions, CAST,
// MIMETOBIN, LASTAUTOINC and ROWNUM. A NULL argument gives a NULL result (LENGTH gives 0).
// Numeric domain errors (LOG of 0 or less, SQRT of a negative, ACOS/ASIN outside -1..1,
// POWER without a real result) and overflows raise 30128 "Division error: %s"; CEIL, FLOOR
// and ROUND of a value outside the 32-bit range raise 30051.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "db/base/dateformat.h"
#include "db/sql/exprnodes.h"

namespace zdb {

// UPPER LOWER TRIM LTRIM RTRIM LENGTH POS SUBSTRING. The first argument is read as a string
// (a non-string value is cast to an ANSI string; memo and wide memo read as strings).
class TZDBExprNodeStringFunction : public TZDBExprNode {
public:
    explicit TZDBExprNodeStringFunction(uint8_t op) : TZDBExprNode(op) {}
    std::unique_ptr<TZDBExprNode> Clone() const override;
    TZDBVariant& GetValue() override;
    TZDBDataType GetDataType() override;
    int32_t GetDataSize() override;

private:
    TZDBVariant arg_;
};

// SYSDATE/NOW/CURRENT_TIMESTAMP, CURRENT_DATE, CURRENT_TIME, TODATE, TOSTRING, EXTRACT.
class TZDBExprNodeDateFunction : public TZDBExprNode {
public:
    explicit TZDBExprNodeDateFunction(uint8_t op) : TZDBExprNode(op) {}
    std::unique_ptr<TZDBExprNode> Clone() const override;
    TZDBVariant& GetValue() override;
    TZDBDataType GetDataType() override;
    int32_t GetDataSize() override;

    std::string Format;                      // TODATE and TOSTRING: the format literal
    std::unique_ptr<TDateFormater> Formater; // built from Format
    uint8_t Unit = 0;                        // EXTRACT: 0..5 YEAR MONTH DAY HOUR MINUTE SECOND

    // The clock of SYSDATE and the CURRENT_ words (local time); replaceable in tests.
    static std::function<plat::TDateTime()> Clock;
};

// ZEZ ACOS ASIN ATAN CEIL COS EXP FLOOR LOG POWER RAND ROUND SIGN SIN SQR SQRT (codes 50..65).
class TZDBExprNodeMathFunction : public TZDBExprNode {
public:
    explicit TZDBExprNodeMathFunction(uint8_t op) : TZDBExprNode(op) {}
    std::unique_ptr<TZDBExprNode> Clone() const override;
    TZDBVariant& GetValue() override;
    TZDBDataType GetDataType() override;
    int32_t GetDataSize() override { return 0; }
};

// Operator codes of the numeric functions.
enum : uint8_t {
    opAcos = 51,
    opAsin = 52,
    opAtan = 53,
    opCeil = 54,
    opCos = 55,
    opExp = 56,
    opFloor = 57,
    opLog = 58,
    opPower = 59,
    opRand = 60,
    opRound = 61,
    opSign = 62,
    opSin = 63,
    opSqr = 64,
};

// CAST(value AS type [(size)]): the operand is the first child, the size (when given) the second.
class TZDBExprNodeCast : public TZDBExprNode {
public:
    explicit TZDBExprNodeCast(TZDBDataType target) : TZDBExprNode(opCast), Target(target) {}
    std::unique_ptr<TZDBExprNode> Clone() const override;
    TZDBVariant& GetValue() override;
    TZDBDataType GetDataType() override { return Target; }
    int32_t GetDataSize() override;

    TZDBDataType Target;

private:
    int32_t sizeArgument();
    void refuseWrapped(const TZDBVariant& from, TZDBBaseDataType bt);
    TZDBVariant wide_; // the value cast to LARGEINT, to check a narrower result against
};

// MIMETOBIN('text'): the text decoded from MIME Base64 once, when the node is made.
class TZDBExprNodeBlob : public TZDBExprNode {
public:
    // Raises 30480 when the text is no valid Base64.
    explicit TZDBExprNodeBlob(const std::string& mimeText);
    TZDBExprNodeBlob() : TZDBExprNode(opMimeToBin) {}
    std::unique_ptr<TZDBExprNode> Clone() const override;
    TZDBVariant& GetValue() override { return Value; }
    TZDBDataType GetDataType() override { return dtString; }
    int32_t GetDataSize() override { return 0; }
};

// Where LASTAUTOINC finds tables: implemented by the database layer and handed to the
// expression (TZDBExpression::AutoincProvider).
class IZDBAutoincProvider {
public:
    virtual ~IZDBAutoincProvider() = default;
    // The field's data type; raises 30337 "Field '%s' not found" when the table has no such field.
    virtual TZDBDataType GetFieldDataType(const std::string& databaseName, const std::string& tableName,
                                          bool inMemory, const std::string& fieldName) = 0;
    virtual int64_t GetLastAutoinc(const std::string& databaseName, const std::string& tableName,
                                   bool inMemory, const std::string& fieldName) = 0;
};

// LASTAUTOINC(table [MEMORY], field) and ROWNUM.
class TZDBExprNodeSystem : public TZDBExprNode {
public:
    explicit TZDBExprNodeSystem(uint8_t op) : TZDBExprNode(op) {}
    std::unique_ptr<TZDBExprNode> Clone() const override;
    TZDBVariant& GetValue() override;
    TZDBDataType GetDataType() override { return Operator == opRowNum ? TZDBDataType(dtInteger) : FieldType; }
    int32_t GetDataSize() override { return 0; }

    std::string DatabaseName, TableName, FieldName;
    bool InMemory = false;
    IZDBAutoincProvider* Provider = nullptr; // not owned
    TZDBDataType FieldType = dtLargeInt;
    int32_t RowNum = 0;
};

} // namespace zdb
