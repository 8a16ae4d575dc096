#pragma once
// Component streams: components written with their class, their name and the properties
// they store (properties.h), and read back into new components of the same classes.
//
// Writing: TWriter writes a header, then each component given to WriteComponent, then
// WriteEnd. A component's stored properties come first, in its list's order, then the
// properties its DefineProperties defines. Event handlers are not streamed.
//
// Reading: TReader makes each component through the class it finds by name, owned by the
// reader's owner, in its loading state (see component.h). Its name is set, then its
// properties in stream order. References to other components are set once every component
// of the stream is read: the name is looked for among the components read, then among the
// owner's other components. Then Loaded runs on each component read, in stream order. Any
// failure (a malformed or truncated stream, an unknown class or property, a value a
// property refuses, a failing Loaded) frees every component read and raises; a property's
// failure names the component and the property ("Error reading Table1.TableName: ...").
//
// The binary form (little-endian; a count or length is an unsigned LEB128 number, a string
// its length and bytes):
//   header     "OTCS" and the format version 1
//   component  1, class name, component name, properties, 0 (an empty name)
//   property   name, value
//   end        0
//   value      one tag byte and its data: 0 Null, 1 False, 2 True, 3 Integer (zigzag LEB128),
//              4 Float and 5 Date (IEEE double), 6 String, 7 WideString (a count of UTF-16
//              units, 2 bytes each), 8 Binary, 9 Ident, 10 List (a count, then the values),
//              11 Collection (a count, then per item its properties and 0)
// ComponentStreamToText gives the same stream as readable text.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dataset/component.h"
#include "platform/dataset/properties.h"
#include "platform/kernel/stream.h"

namespace plat {

// The classes a reader can make, by class name (ASCII case folding).
class TComponentClasses {
public:
    using Factory = std::function<std::unique_ptr<TComponent>(TComponent* owner)>;
    void Register(std::string className, Factory factory);
    const Factory* Find(std::string_view className) const;

private:
    std::vector<std::pair<std::string, Factory>> classes_;
};

class TWriter : public TFiler {
public:
    // Writes the header.
    explicit TWriter(TStream& stream);
    // Writes one component; with an ancestor, a property is stored when its value differs
    // from the ancestor's (the rule of each property still holds). A reference to a
    // component without a name cannot be written.
    void WriteComponent(TComponent& component, TComponent* ancestor = nullptr);
    // Ends the stream.
    void WriteEnd();
    // Writes the value of a property defined through DefineProperty (its writeProc writes
    // exactly one).
    void WriteValue(const TPropValue& value);

    void DefineProperty(const std::string& name, std::function<void(TReader&)> readProc,
                        std::function<void(TWriter&)> writeProc, bool hasData) override;
    void DefineBinaryProperty(const std::string& name, std::function<void(TStream&)> readProc,
                              std::function<void(TStream&)> writeProc, bool hasData) override;

private:
    struct Headless {};
    TWriter(TStream& stream, Headless) : stream_(stream) {} // a value buffer: no header
    void writeName(const std::string& name);
    TStream& stream_;
    TComponent* component_ = nullptr; // the component whose properties are written
    int valuesWritten_ = 0;
};

class TReader : public TFiler {
public:
    // Reads and checks the header ("Invalid stream format").
    TReader(TStream& stream, TComponent* owner, const TComponentClasses& classes);
    // Reads every component up to the end of the stream (see above).
    std::vector<std::unique_ptr<TComponent>> ReadComponents();
    // The value of the property a DefineProperty readProc is reading.
    TPropValue ReadValue();

    void DefineProperty(const std::string& name, std::function<void(TReader&)> readProc,
                        std::function<void(TWriter&)> writeProc, bool hasData) override;
    void DefineBinaryProperty(const std::string& name, std::function<void(TStream&)> readProc,
                              std::function<void(TStream&)> writeProc, bool hasData) override;

private:
    struct Fixup {
        TComponent* component;
        std::string property;
        std::string name;
        std::function<void(TComponent*)> set;
    };
    void readComponent(std::vector<std::unique_ptr<TComponent>>& read);
    void setProperty(TComponent& component, const std::string& name, TPropValue value);
    void resolveFixups(const std::vector<std::unique_ptr<TComponent>>& read);

    TStream& stream_;
    TComponent* owner_;
    const TComponentClasses& classes_;
    std::map<std::string, std::function<void(TReader&)>> defined_;
    std::map<std::string, std::function<void(TStream&)>> definedBinary_;
    std::vector<Fixup> fixups_;
    std::optional<TPropValue> pending_;
};

// Writes the components (no ancestors) and the end.
void WriteComponents(TStream& stream, const std::vector<TComponent*>& components);
// Reads the components of a stream, owned by owner.
std::vector<std::unique_ptr<TComponent>> ReadComponents(TStream& stream, TComponent* owner,
                                                        const TComponentClasses& classes);
// The stream from its position as text, one component after the other:
//   object Table1: TZDBTable
//     TableName = 'Hosts'
//     SQL = ('select *' 'from T')
//   end
// Strings are quoted with '' for a quote; wide strings are written as UTF-8 between #'…';
// binary values as hexadecimal between { }; collections as < item … end … >.
std::string ComponentStreamToText(TStream& stream);

} // namespace plat
