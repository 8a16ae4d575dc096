/*
 * Writes components into a binary component stream, reads them back, and renders a stream as text.
 * A stream is a signature and a version byte, then for each component a mark, its class name and
 * its name, its stored properties as name and value pairs ended by an empty name, and finally an
 * end mark. TWriter asks storedValue whether each property differs from its default or an ancestor
 * and encodes it through Encoder, then lets the component add properties of its own through
 * DefineProperties. TReader decodes with Decoder, creates each component through TComponentClasses
 * by class name, routes values to defined readers or property setters, and keeps references as
 * fixups resolved only after the whole stream is read. Integers are zigzag varints; doubles and
 * UTF-16 code units are written low byte first.
 */
#include "platform/dataset/streaming.h"

#include <bit>
#include <cstring>

#include "platform/dataset/bytesstream.h"
#include "platform/kernel/strings.h"

namespace plat {

namespace {

// readHeader rejects a stream whose first four bytes or version byte differ from these.
constexpr char Signature[4] = {'O', 'T', 'C', 'S'};
constexpr std::uint8_t FormatVersion = 1;
// Each component is preceded by ComponentMark; a lone EndMark ends the stream, so WriteEnd must
// follow the last component.
constexpr std::uint8_t ComponentMark = 1;
constexpr std::uint8_t EndMark = 0;
// Decoder::Value raises past this depth, bounding its recursion on a deeply nested stream.
constexpr int MaxDepth = 32; // nesting of lists and collections

// One byte before each value; Boolean uses two tags so it needs no payload.
enum Tag : std::uint8_t {
    tNull = 0,
    tFalse = 1,
    tTrue = 2,
    tInteger = 3,
    tFloat = 4,
    tDate = 5,
    tString = 6,
    tWideString = 7,
    tBinary = 8,
    tIdent = 9,
    tList = 10,
    tCollection = 11,
};

[[noreturn]] void invalidStream() {
    throw EFilerError("Invalid stream format");
}

// ---- the binary form -------------------------------------------------------------------------

class Encoder {
public:
    explicit Encoder(TStream& s) : s_(s) {}
    void Byte(std::uint8_t b) { s_.WriteBuffer(&b, 1); }
    // Seven bits per byte, lowest group first, high bit set while more follow: 300 becomes 0xAC
    // 0x02, zero becomes a single 0x00, and a 64-bit value takes at most 10 bytes.
    void Unsigned(std::uint64_t v) {
        std::uint8_t buf[10];
        int n = 0;
        do {
            std::uint8_t b = v & 0x7F;
            v >>= 7;
            buf[n++] = std::uint8_t(b | (v ? 0x80 : 0));
        } while (v);
        s_.WriteBuffer(buf, n);
    }
    // Length-prefixed and not terminated, so embedded zero bytes survive.
    void Text(std::string_view t) {
        Unsigned(t.size());
        s_.WriteBuffer(t.data(), int64_t(t.size()));
    }
    // The bit pattern is written low byte first whatever the host's byte order.
    void Double(double d) {
        std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
        std::uint8_t buf[8];
        for (auto& b : buf) {
            b = std::uint8_t(bits);
            bits >>= 8;
        }
        s_.WriteBuffer(buf, 8);
    }
    void Value(const TPropValue& v) {
        using K = TPropValue::Kind;
        switch (v.GetKind()) {
        case K::Null:
            return Byte(tNull);
        case K::Boolean:
            return Byte(v.AsBoolean() ? tTrue : tFalse);
        case K::Integer: {
            Byte(tInteger);
            const auto i = v.AsInteger();
            // Zigzag mapping: 0, -1, 1, -2 become 0, 1, 2, 3, so small negative numbers stay short
            // as varints.
            return Unsigned((std::uint64_t(i) << 1) ^ std::uint64_t(i >> 63));
        }
        case K::Float:
            Byte(tFloat);
            return Double(v.AsFloat());
        case K::Date:
            Byte(tDate);
            return Double(v.AsFloat());
        case K::String:
            Byte(tString);
            return Text(v.AsString());
        case K::WideString: {
            Byte(tWideString);
            const std::u16string& w = v.AsWideString();
            // The count is in code units, not bytes; each unit then goes low byte first.
            Unsigned(w.size());
            std::string bytes;
            bytes.reserve(w.size() * 2);
            for (char16_t c : w) {
                bytes.push_back(char(c & 0xFF));
                bytes.push_back(char(c >> 8));
            }
            s_.WriteBuffer(bytes.data(), int64_t(bytes.size()));
            return;
        }
        case K::Binary:
            Byte(tBinary);
            return Text(v.AsString());
        case K::Ident:
            Byte(tIdent);
            return Text(v.AsString());
        case K::List:
            Byte(tList);
            Unsigned(v.Items().size());
            for (const TPropValue& item : v.Items())
                Value(item);
            return;
        case K::Collection:
            Byte(tCollection);
            Unsigned(v.ItemsOf().size());
            // Each item is its name and value pairs followed by a zero-length text; since an empty
            // name ends the item, an empty property name cannot be written.
            for (const TPropItem& item : v.ItemsOf()) {
                for (const auto& [name, value] : item.Props) {
                    if (name.empty()) throw EFilerError("Invalid property value");
                    Text(name);
                    Value(value);
                }
                Unsigned(0);
            }
            return;
        }
    }

private:
    TStream& s_;
};

// Reads what Encoder wrote; every count and length is checked against the bytes left, so a
// damaged stream fails with "Invalid stream format" before anything large is made.
class Decoder {
public:
    // left_ is taken when the Decoder is made; the reader makes a fresh Decoder for each read, so
    // it always reflects the stream's current position.
    explicit Decoder(TStream& s) : s_(s), left_(s.GetSize() - s.GetPosition()) {}
    std::uint8_t Byte() {
        std::uint8_t b = 0;
        take(&b, 1);
        return b;
    }
    // Ten bytes at most (shifts 0 to 63); a stream still setting the continuation bit after that
    // raises.
    std::uint64_t Unsigned() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = Byte();
            v |= std::uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        invalidStream();
    }
    // A count whose elements, at bytesEach bytes apiece, could not fit in the bytes left is
    // refused before anything is allocated; dividing rather than multiplying avoids overflow.
    // Lists and collections pass 1 because each element takes at least one byte.
    std::uint64_t Count(std::uint64_t bytesEach) {
        const std::uint64_t n = Unsigned();
        if (left_ < 0 || n > std::uint64_t(left_) / bytesEach) invalidStream();
        return n;
    }
    std::string Text() {
        std::string t(size_t(Count(1)), '\0');
        take(t.data(), int64_t(t.size()));
        return t;
    }
    double Double() {
        std::uint8_t buf[8];
        take(buf, 8);
        std::uint64_t bits = 0;
        for (int i = 7; i >= 0; --i)
            bits = (bits << 8) | buf[i];
        return std::bit_cast<double>(bits);
    }
    TPropValue Value(int depth = 0) {
        if (depth > MaxDepth) invalidStream();
        switch (Byte()) {
        case tNull:
            return TPropValue();
        case tFalse:
            return TPropValue::Boolean(false);
        case tTrue:
            return TPropValue::Boolean(true);
        case tInteger: {
            const std::uint64_t z = Unsigned();
            // Undoes the zigzag: ~(z & 1) + 1 is zero for even z and all ones for odd, so z = 3
            // gives 1 ^ ~0 = -2.
            return TPropValue::Integer(std::int64_t((z >> 1) ^ (~(z & 1) + 1)));
        }
        case tFloat:
            return TPropValue::Float(Double());
        case tDate:
            return TPropValue::Date(Double());
        case tString:
            return TPropValue::String(Text());
        case tWideString: {
            // Count(2) guarantees the doubled size fits in the bytes left.
            std::string bytes(size_t(Count(2) * 2), '\0');
            take(bytes.data(), int64_t(bytes.size()));
            std::u16string w(bytes.size() / 2, u'\0');
            for (size_t i = 0; i < w.size(); ++i)
                w[i] = char16_t(std::uint8_t(bytes[2 * i]) | (std::uint8_t(bytes[2 * i + 1]) << 8));
            return TPropValue::WideString(std::move(w));
        }
        case tBinary:
            return TPropValue::Binary(Text());
        case tIdent:
            return TPropValue::Ident(Text());
        case tList: {
            std::vector<TPropValue> items(size_t(Count(1)));
            for (TPropValue& item : items)
                item = Value(depth + 1);
            return TPropValue::List(std::move(items));
        }
        case tCollection: {
            std::vector<TPropItem> items(size_t(Count(1)));
            for (TPropItem& item : items)
                for (std::string name = Text(); !name.empty(); name = Text()) {
                    TPropValue v = Value(depth + 1);
                    item.Add(std::move(name), std::move(v));
                }
            return TPropValue::Collection(std::move(items));
        }
        default:
            invalidStream();
        }
    }

private:
    void take(void* buffer, int64_t count) {
        // Both the stored remaining count and the bytes Read actually delivers are checked, so a
        // short read also raises "Invalid stream format".
        if (count > left_ || s_.Read(buffer, count) != count) invalidStream();
        left_ -= count;
    }
    TStream& s_;
    int64_t left_;
};

void writeHeader(TStream& s) {
    s.WriteBuffer(Signature, 4);
    // The version byte follows the four signature bytes directly.
    Encoder(s).Byte(FormatVersion);
}

void readHeader(TStream& s) {
    // Read through a Decoder so that a truncated header raises "Invalid stream format" too.
    Decoder d(s);
    char sig[4];
    for (char& c : sig)
        c = char(d.Byte());
    if (std::memcmp(sig, Signature, 4) != 0 || d.Byte() != FormatVersion) invalidStream();
}

// The stored value of a property, or nothing when the property is not stored.
std::optional<TPropValue> storedValue(const TPropertyInfo& info, TComponent* ancestor) {
    // The "stored only when" rule is checked first, and Get is not called when it fails.
    if (info.Stored && !info.Stored()) return std::nullopt;
    TPropValue value = info.Get();
    // With an ancestor the default is ignored: the value is skipped only when the ancestor's
    // same-named property gives an equal value, and stored when the ancestor has no such property.
    if (ancestor) {
        TPropertyList list;
        ancestor->GetProperties(list);
        if (const TPropertyInfo* a = list.Find(info.Name); a && a->Get() == value) return std::nullopt;
    } else if (info.Default && *info.Default == value) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// ---- classes -------------------------------------------------------------------------------

void TComponentClasses::Register(std::string className, Factory factory) {
    // Registering a name again, in any letter case, replaces its factory and keeps its place.
    for (auto& [name, f] : classes_)
        if (SameText(name, className)) {
            f = std::move(factory);
            return;
        }
    classes_.emplace_back(std::move(className), std::move(factory));
}

const TComponentClasses::Factory* TComponentClasses::Find(std::string_view className) const {
    for (const auto& [name, f] : classes_)
        if (SameText(name, className)) return &f;
    return nullptr;
}

// ---- writer --------------------------------------------------------------------------------

TWriter::TWriter(TStream& stream) : stream_(stream) {
    // Constructing a writer immediately writes the header to the stream.
    writeHeader(stream_);
}

void TWriter::writeName(const std::string& name) {
    Encoder(stream_).Text(name);
}

void TWriter::WriteComponent(TComponent& component, TComponent* ancestor) {
    Encoder e(stream_);
    e.Byte(ComponentMark);
    e.Text(component.ClassName());
    e.Text(component.Name());
    TPropertyList list;
    component.GetProperties(list);
    for (const TPropertyInfo& info : list.Items()) {
        std::optional<TPropValue> value = storedValue(info, ancestor);
        if (!value) continue;
        // A reference to an unnamed component would be written as an empty name, so it raises
        // instead.
        if (info.SetReference && value->GetKind() == TPropValue::Kind::Ident && value->AsString().empty())
            throw EFilerError(Format("Cannot write a reference to a component without a name (%s.%s)",
                                     {component.Name(), info.Name}));
        e.Text(info.Name);
        e.Value(*value);
    }
    // ancestor_ and component_ are set only around DefineProperties, and cleared on failure as
    // well, so DefineProperty outside WriteComponent writes nothing.
    ancestor_ = ancestor;
    component_ = &component;
    try {
        component.DefineProperties(*this);
    } catch (...) {
        ancestor_ = nullptr;
        component_ = nullptr;
        throw;
    }
    ancestor_ = nullptr;
    component_ = nullptr;
    // The zero-length text closes the component's property list.
    e.Unsigned(0);
}

void TWriter::WriteEnd() {
    Encoder(stream_).Byte(EndMark);
}

void TWriter::WriteValue(const TPropValue& value) {
    Encoder(stream_).Value(value);
    // Counted so that DefineProperty can demand exactly one value from a writeProc.
    ++valuesWritten_;
}

void TWriter::DefineProperty(const std::string& name, std::function<void(TReader&)>,
                             std::function<void(TWriter&)> writeProc, bool hasData) {
    if (!hasData || !writeProc || !component_) return;
    // The value goes through a buffer first: a writeProc that writes no value, or several,
    // leaves no half-written property behind.
    TBytesStream buffer;
    TWriter inner(buffer, Headless{});
    // The inner writer sees the same ancestor, so the component's own procedures can compare
    // against it.
    inner.ancestor_ = ancestor_;
    writeProc(inner);
    if (inner.valuesWritten_ != 1)
        throw EFilerError(Format("Error writing %s.%s: Invalid property value", {component_->Name(), name}));
    // The name is written only once the value is known to be good, then the buffered bytes follow
    // it.
    writeName(name);
    stream_.WriteBuffer(buffer.Bytes().data(), int64_t(buffer.Bytes().size()));
}

void TWriter::DefineBinaryProperty(const std::string& name, std::function<void(TStream&)>,
                                   std::function<void(TStream&)> writeProc, bool hasData) {
    if (!hasData || !writeProc || !component_) return;
    // The bytes are collected in memory and written as one Binary value; the reader hands them
    // back as a stream holding just that block.
    TBytesStream bytes;
    writeProc(bytes);
    writeName(name);
    Encoder(stream_).Value(TPropValue::Binary(bytes.Bytes()));
}

void WriteComponents(TStream& stream, const std::vector<TComponent*>& components) {
    // Each component is written without an ancestor, then the end mark.
    TWriter writer(stream);
    for (TComponent* c : components)
        writer.WriteComponent(*c);
    writer.WriteEnd();
}

// ---- reader --------------------------------------------------------------------------------

TReader::TReader(TStream& stream, TComponent* owner, const TComponentClasses& classes)
    : stream_(stream), owner_(owner), classes_(classes) {
    // The header is checked as soon as the reader is made.
    readHeader(stream_);
}

std::vector<std::unique_ptr<TComponent>> TReader::ReadComponents() {
    std::vector<std::unique_ptr<TComponent>> read;
    try {
        for (;;) {
            // Anything but the two marks raises; the loop ends only at the end mark.
            const std::uint8_t mark = Decoder(stream_).Byte();
            if (mark == EndMark) break;
            if (mark != ComponentMark) invalidStream();
            readComponent(read);
        }
        // References are resolved only after every component is read, so one may name a component
        // later in the stream; EndLoading then runs on each in stream order.
        resolveFixups(read);
        for (auto& c : read)
            c->EndLoading();
    } catch (...) {
        // On failure the pending fixups are dropped and the components read so far are destroyed,
        // last first, before rethrowing.
        fixups_.clear();
        while (!read.empty())
            read.pop_back();
        throw;
    }
    return read;
}

void TReader::readComponent(std::vector<std::unique_ptr<TComponent>>& read) {
    Decoder d(stream_);
    const std::string className = d.Text();
    const std::string name = d.Text();
    const TComponentClasses::Factory* factory = classes_.Find(className);
    if (!factory) throw EFilerError(Format("Class %s not found", {className}));
    // The new component goes into read before anything else, so a later failure destroys it.
    read.push_back((*factory)(owner_));
    TComponent& component = *read.back();
    component.BeginLoading();
    try {
        // A failing SetName keeps its exception but gains the component name as a prefix.
        component.SetName(name);
    } catch (Exception& e) {
        e.Message = Format("Error reading %s: %s", {name, e.Message});
        throw;
    }
    // The defined maps belong to one component, so they are cleared before this component's
    // DefineProperties fills them.
    defined_.clear();
    definedBinary_.clear();
    component.DefineProperties(*this);
    for (std::string prop = Decoder(stream_).Text(); !prop.empty(); prop = Decoder(stream_).Text()) {
        TPropValue value = Decoder(stream_).Value();
        setProperty(component, prop, std::move(value));
    }
}

void TReader::setProperty(TComponent& component, const std::string& name, TPropValue value) {
    try {
        // Binary properties are tried first, then defined ones, then the component's regular
        // properties; the maps are keyed in upper case so matching folds letter case.
        if (auto it = definedBinary_.find(UpperCase(name)); it != definedBinary_.end()) {
            if (value.GetKind() != TPropValue::Kind::Binary) throw EFilerError("Invalid property value");
            TBytesStream bytes(value.AsString());
            it->second(bytes);
            return;
        }
        if (auto it = defined_.find(UpperCase(name)); it != defined_.end()) {
            // The value waits in pending_ for the readProc to take through ReadValue; if it is
            // still there afterwards, the readProc took nothing and the property is invalid.
            pending_ = std::move(value);
            it->second(*this);
            if (pending_) throw EFilerError("Invalid property value");
            return;
        }
        TPropertyList list;
        component.GetProperties(list);
        const TPropertyInfo* info = list.Find(name);
        if (!info) throw EFilerError("Property does not exist");
        if (info->SetReference) {
            // Null clears the reference at once; a name is only recorded, because the target may
            // come later in the stream.
            if (value.IsNull()) return info->SetReference(nullptr);
            if (value.GetKind() != TPropValue::Kind::Ident) throw EFilerError("Invalid property value");
            fixups_.push_back({&component, info->Name, value.AsString(), info->SetReference});
            return;
        }
        info->Set(value);
    } catch (Exception& e) {
        // Clearing pending_ keeps a stale value from reaching a later readProc; the message gains
        // the component and property names.
        pending_.reset();
        e.Message = Format("Error reading %s.%s: %s", {component.Name(), name, e.Message});
        throw;
    }
}

void TReader::resolveFixups(const std::vector<std::unique_ptr<TComponent>>& read) {
    // Components read from this stream are searched first, then the owner's existing components;
    // the first name match wins.
    for (const Fixup& f : fixups_) {
        TComponent* target = nullptr;
        for (const auto& c : read)
            if (SameText(c->Name(), f.name)) {
                target = c.get();
                break;
            }
        for (int i = 0; !target && owner_ && i < owner_->ComponentCount(); ++i)
            if (SameText(owner_->Components(i)->Name(), f.name)) target = owner_->Components(i);
        try {
            // Raised inside the try so that an unresolved name gets the same component and
            // property prefix as a failing setter.
            if (!target) throw EFilerError(Format("Component '%s' not found", {f.name}));
            f.set(target);
        } catch (Exception& e) {
            e.Message = Format("Error reading %s.%s: %s", {f.component->Name(), f.property, e.Message});
            throw;
        }
    }
    fixups_.clear();
}

TPropValue TReader::ReadValue() {
    // Each readProc may take exactly one value; a second call finds nothing pending and raises.
    if (!pending_) throw EFilerError("Invalid property value");
    TPropValue v = std::move(*pending_);
    pending_.reset();
    return v;
}

void TReader::DefineProperty(const std::string& name, std::function<void(TReader&)> readProc,
                             std::function<void(TWriter&)>, bool) {
    // A later definition of the same name, in any letter case, replaces the earlier one; an empty
    // readProc is not registered.
    if (readProc) defined_[UpperCase(name)] = std::move(readProc);
}

void TReader::DefineBinaryProperty(const std::string& name, std::function<void(TStream&)> readProc,
                                   std::function<void(TStream&)>, bool) {
    if (readProc) definedBinary_[UpperCase(name)] = std::move(readProc);
}

std::vector<std::unique_ptr<TComponent>> ReadComponents(TStream& stream, TComponent* owner,
                                                        const TComponentClasses& classes) {
    // A temporary reader whose constructor checks the header before reading.
    return TReader(stream, owner, classes).ReadComponents();
}

// ---- text form -----------------------------------------------------------------------------

namespace {

// A quote inside the text is doubled: it's becomes 'it''s'.
std::string quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

std::string utf8(const std::u16string& w) {
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
        char32_t c = w[i];
        // A valid surrogate pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600; a lone surrogate passes through unchanged.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (w[++i] - 0xDC00);
        AppendUTF8(out, c);
    }
    return out;
}

// Wide strings get a "#" prefix, bytes are hex digits in braces, lists are space-separated in
// parentheses, and each collection item is an indented item and end block inside angle brackets.
std::string text(const TPropValue& v, const std::string& indent) {
    using K = TPropValue::Kind;
    switch (v.GetKind()) {
    case K::Null:
        return "Null";
    case K::Boolean:
        return v.AsBoolean() ? "True" : "False";
    case K::Integer:
        return IntToStr(v.AsInteger());
    case K::Float:
        return FloatToStr(v.AsFloat());
    case K::Date:
        return "Date(" + FloatToStr(v.AsFloat()) + ")";
    case K::String:
        return quoted(v.AsString());
    case K::WideString:
        return "#" + quoted(utf8(v.AsWideString()));
    case K::Ident:
        return v.AsString();
    case K::Binary: {
        std::string out = "{";
        for (unsigned char c : v.AsString())
            out += IntToHex(c, 2);
        return out + "}";
    }
    case K::List: {
        std::string out = "(";
        for (size_t i = 0; i < v.Items().size(); ++i)
            out += (i ? " " : "") + text(v.Items()[i], indent);
        return out + ")";
    }
    case K::Collection: {
        std::string out = "<";
        for (const TPropItem& item : v.ItemsOf()) {
            out += "\n" + indent + "  item";
            for (const auto& [name, value] : item.Props)
                out += "\n" + indent + "    " + name + " = " + text(value, indent + "    ");
            out += "\n" + indent + "  end";
        }
        return out + ">";
    }
    }
    // Only reached for a kind value outside the enumeration.
    return {};
}

} // namespace

// Each component becomes an "object name: class" block with one indented line per property; a
// component's own defined properties are stored like any other and appear the same way.
std::string ComponentStreamToText(TStream& stream) {
    readHeader(stream);
    std::string out;
    for (;;) {
        Decoder d(stream);
        const std::uint8_t mark = d.Byte();
        if (mark == EndMark) break;
        if (mark != ComponentMark) invalidStream();
        const std::string className = d.Text();
        const std::string name = d.Text();
        out += "object " + name + ": " + className + "\n";
        for (std::string prop = Decoder(stream).Text(); !prop.empty(); prop = Decoder(stream).Text())
            out += "  " + prop + " = " + text(Decoder(stream).Value(), "  ") + "\n";
        out += "end\n";
    }
    return out;
}

} // namespace plat
