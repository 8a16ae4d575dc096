// Component streams: what is stored (defaults, "stored only when", ancestors), references
// set once the whole stream is read, Loaded after that, the defined properties, the text
// form, and streams that are damaged or name what does not exist.
#include <gtest/gtest.h>

#include "platform/dataset/bytesstream.h"
#include "platform/dataset/datasource.h"
#include "platform/dataset/streaming.h"
#include "platform/dataset/stringlist.h"
#include "platform/dataset/tests/support/fake_driver.h"

namespace plat::testing {
namespace {

// A component with one property of each kind, a rule, a reference, a defined property and a
// binary one; it records what it saw when Loaded ran.
class TWidget : public TComponent {
public:
    // The owner is passed to TComponent, which the tests read back through Owner().
    explicit TWidget(TComponent* owner = nullptr) : TComponent(owner) {}
    std::string ClassName() const override { return "TWidget"; }

    bool Flag = false;
    int64_t Count = 0;
    std::string Caption;
    TStringList Lines;
    bool KeepNotes = false;
    std::string Notes; // stored only while KeepNotes
    TComponent* Buddy = nullptr;
    std::vector<std::pair<std::string, Variant>> Values; // the defined property
    std::string Blob;                                    // the binary property
    // What Loaded saw: the buddy's name, and whether the component was still loading.
    std::string LoadedBuddy = "(not loaded)";
    bool LoadingAtLoaded = false;
    std::vector<std::string>* LoadOrder = nullptr;

    // A value at its given default is not written. Count passes no default, so it is always
    // written. The fourth argument of Notes is a rule: Notes is written only while KeepNotes is
    // true. Caption and Lines are left out of the stream when empty.
    void GetProperties(TPropertyList& p) override {
        p.AddBoolean(
            "Flag", [this] { return Flag; }, [this](bool v) { Flag = v; }, false);
        p.AddInteger(
            "Count", [this] { return Count; }, [this](int64_t v) { Count = v; }, std::nullopt);
        p.AddString(
            "Caption", [this] { return Caption; }, [this](const std::string& v) { Caption = v; });
        p.AddStrings(
            "Lines", [this]() -> const TStringList& { return Lines; },
            [this](const TStringList& v) { Lines = v; });
        p.AddBoolean(
            "KeepNotes", [this] { return KeepNotes; }, [this](bool v) { KeepNotes = v; }, false);
        p.AddString(
            "Notes", [this] { return Notes; }, [this](const std::string& v) { Notes = v; },
            [this] { return KeepNotes; });
        p.AddReference(
            "Buddy", [this] { return Buddy; }, [this](TComponent* c) { Buddy = c; });
    }
    void DefineProperties(TFiler& filer) override {
        // The ancestor is non-null only when writing against a TWidget ancestor.
        auto* ancestor = dynamic_cast<TWidget*>(filer.Ancestor());
        filer.DefineProperty(
            "Values",
            [this](TReader& r) {
                // Clearing first makes a read replace the list instead of appending to it.
                Values.clear();
                const TPropValue value = r.ReadValue();
                // Each item is expected to carry both Name and Value. Find's result is
                // dereferenced without a check.
                for (const TPropItem& item : value.ItemsOf())
                    Values.emplace_back(item.Find("Name")->AsString(), item.Find("Value")->AsVariant());
            },
            [this](TWriter& w) {
                std::vector<TPropItem> items;
                for (const auto& [name, value] : Values) {
                    TPropItem item;
                    item.Add("Name", TPropValue::String(name));
                    item.Add("Value", TPropValue::FromVariant(value));
                    items.push_back(std::move(item));
                }
                w.WriteValue(TPropValue::Collection(std::move(items)));
            },
            ancestor ? ancestor->Values.size() != Values.size() : !Values.empty());
        filer.DefineBinaryProperty(
            "Blob",
            [this](TStream& s) {
                // The stream handed to the reader holds exactly the binary value, so its size
                // gives the length of Blob.
                Blob.assign(size_t(s.GetSize()), '\0');
                s.ReadBuffer(Blob.data(), int64_t(Blob.size()));
            },
            [this](TStream& s) { s.WriteBuffer(Blob.data(), int64_t(Blob.size())); }, !Blob.empty());
    }

protected:
    void Loaded() override {
        // The fields are recorded after the base Loaded. The tests expect Buddy to be set and
        // Loading() to be false by this point.
        TComponent::Loaded();
        LoadedBuddy = Buddy ? Buddy->Name() : "";
        LoadingAtLoaded = Loading();
        // LoadOrder is optional and set only by the test that checks the order of the Loaded
        // calls.
        if (LoadOrder) LoadOrder->push_back(Name());
    }
};

// The reader looks up each class name from the stream here and calls its factory with the owner.
TComponentClasses widgetClasses() {
    TComponentClasses c;
    c.Register("TWidget", [](TComponent* owner) { return std::make_unique<TWidget>(owner); });
    return c;
}

std::string streamOf(const std::vector<TComponent*>& components) {
    TBytesStream s;
    WriteComponents(s, components);
    return s.Bytes();
}

std::string textOf(const std::string& bytes) {
    TBytesStream s(bytes);
    return ComponentStreamToText(s);
}

// Reads every component in bytes into owner, using the registered classes, and hands back
// ownership.
std::vector<std::unique_ptr<TComponent>> readBack(const std::string& bytes, TComponent* owner,
                                                  const TComponentClasses& classes = widgetClasses()) {
    TBytesStream s(bytes);
    return ReadComponents(s, owner, classes);
}

TEST(ComponentStream, StoresWhatDiffersAndReadsItBackWithReferencesSetBeforeLoaded) {
    TComponent module;
    TWidget a(&module), b(&module);
    a.SetName("A");
    b.SetName("B");
    a.Count = -5;
    a.Caption = "it's";
    a.Lines.Add("select *");
    a.Lines.Add("from T");
    a.Notes = "dropped: KeepNotes is off";
    // B comes after A in the stream, so A's reference has to wait until B is read.
    a.Buddy = &b; // a reference forward in the stream
    a.Values = {{"n", Variant(int64_t(7))}, {"s", Variant(std::string("x"))}, {"u", Variant::Null()}};
    // The length argument keeps the zero bytes in the string.
    a.Blob = std::string("\0\1\2", 3);
    b.Flag = true;
    b.KeepNotes = true;
    b.Notes = "kept";
    b.Buddy = &a;

    const std::string bytes = streamOf({&a, &b});
    // Strings are quoted with doubled single quotes, Lines is in parentheses, the collection is in
    // angle brackets, and the binary value is shown as hex in braces.
    EXPECT_EQ(textOf(bytes), "object A: TWidget\n"
                             "  Count = -5\n"
                             "  Caption = 'it''s'\n"
                             "  Lines = ('select *' 'from T')\n"
                             "  Buddy = B\n"
                             "  Values = <\n"
                             "    item\n      Name = 'n'\n      Value = 7\n    end\n"
                             "    item\n      Name = 's'\n      Value = 'x'\n    end\n"
                             "    item\n      Name = 'u'\n      Value = Null\n    end>\n"
                             "  Blob = {000102}\n"
                             "end\n"
                             "object B: TWidget\n"
                             "  Flag = True\n"
                             "  Count = 0\n"
                             "  KeepNotes = True\n"
                             "  Notes = 'kept'\n"
                             "  Buddy = A\n"
                             "end\n")
        << "Flag, Caption, Lines and KeepNotes at their defaults, Notes without its rule, and the "
           "empty defined properties are absent; Count has no default and is always there";

    TComponent other;
    std::vector<std::string> order;
    // The components are read into a different owner than the one they were written from. order is
    // never used in this test.
    auto read = readBack(bytes, &other);
    ASSERT_EQ(read.size(), 2u);
    auto& ra = dynamic_cast<TWidget&>(*read[0]);
    auto& rb = dynamic_cast<TWidget&>(*read[1]);
    EXPECT_EQ(ra.Owner(), &other);
    EXPECT_EQ(ra.Name(), "A");
    EXPECT_EQ(ra.Count, -5);
    EXPECT_EQ(ra.Caption, "it's");
    EXPECT_EQ(ra.Lines.Text(), "select *\r\nfrom T\r\n");
    // Notes was not stored while KeepNotes was off, so it reads back empty.
    EXPECT_EQ(ra.Notes, "");
    EXPECT_EQ(ra.Buddy, &rb);
    EXPECT_EQ(ra.LoadedBuddy, "B") << "the forward reference is set before Loaded";
    EXPECT_FALSE(ra.LoadingAtLoaded);
    EXPECT_FALSE(ra.Loading());
    ASSERT_EQ(ra.Values.size(), 3u);
    // The 7 was set as an int64, but it reads back as a varInteger.
    EXPECT_EQ(ra.Values[0].second.VType(), varInteger) << "an integer that fits 32 bits reads back as one";
    EXPECT_EQ(ra.Values[0].second.AsInteger(), 7);
    EXPECT_EQ(ra.Values[1].second.AsString(), "x");
    EXPECT_TRUE(ra.Values[2].second.IsNull());
    EXPECT_EQ(ra.Blob, std::string("\0\1\2", 3));
    EXPECT_TRUE(rb.Flag);
    EXPECT_EQ(rb.Notes, "kept");
    EXPECT_EQ(rb.Buddy, &ra);
    EXPECT_EQ(rb.LoadedBuddy, "A");
}

TEST(ComponentStream, LoadedRunsInStreamOrderAfterEveryComponentIsRead) {
    TWidget first, second;
    first.SetName("First");
    second.SetName("Second");
    const std::string bytes = streamOf({&first, &second});
    std::vector<std::string> order;
    TComponentClasses classes;
    // The factory records each creation, so the order shows that both components are made before
    // any Loaded runs.
    classes.Register("TWidget", [&order](TComponent* owner) {
        auto w = std::make_unique<TWidget>(owner);
        w->LoadOrder = &order;
        // Loaded of the first runs only after the second was made.
        order.push_back("made");
        return w;
    });
    TComponent module;
    auto read = readBack(bytes, &module, classes);
    EXPECT_EQ(order, (std::vector<std::string>{"made", "made", "First", "Second"}));
}

TEST(ComponentStream, AgainstAnAncestorOnlyDifferencesAreStored) {
    TWidget ancestor, w;
    ancestor.Count = 3;
    ancestor.Flag = true;
    ancestor.Values = {{"n", Variant(int64_t(1))}};
    w.Count = 3;
    w.Flag = false; // the default, but not the ancestor's
    w.Caption = "new";
    w.Values = {{"n", Variant(int64_t(1))}};
    TBytesStream s;
    // WriteComponent with an ancestor writes only the differences, and WriteEnd closes the stream.
    TWriter writer(s);
    writer.WriteComponent(w, &ancestor);
    writer.WriteEnd();
    // The component has no name, which gives "object : TWidget". Count and Values match the
    // ancestor and are not stored. Flag is stored even though false is its default, because it
    // differs from the ancestor.
    EXPECT_EQ(textOf(s.Bytes()), "object : TWidget\n  Flag = False\n  Caption = 'new'\nend\n");
}

TEST(ComponentStream, AReferenceNeedsANameToBeWrittenAndOneToBeRead) {
    TWidget w, unnamed;
    w.SetName("W");
    w.Buddy = &unnamed;
    TBytesStream s;
    // A reference to a component without a name cannot be written.
    EXPECT_THROW(WriteComponents(s, {&w}), EFilerError);

    // A name found among the owner's components that were not read.
    TComponent module;
    TWidget existing(&module);
    existing.SetName("Existing");
    TWidget refers;
    refers.SetName("R");
    refers.Buddy = &existing;
    const std::string bytes = streamOf({&refers});
    TComponent elsewhere;
    try {
        // Existing is neither among the components read nor owned by elsewhere, so the read fails.
        // The message names the component and the property being read.
        readBack(bytes, &elsewhere);
        FAIL() << "no component named Existing there";
    } catch (const EFilerError& e) {
        EXPECT_STREQ(e.what(), "Error reading R.Buddy: Component 'Existing' not found");
    }
    EXPECT_EQ(elsewhere.ComponentCount(), 0) << "the component read is freed";
    // With module as the owner, the name resolves to the component it already owns.
    auto read = readBack(bytes, &module);
    EXPECT_EQ(dynamic_cast<TWidget&>(*read[0]).Buddy, &existing);
}

// A stream cut anywhere, or changed where it names things, is refused with a clear error,
// and nothing read stays behind.
TEST(ComponentStream, DamagedStreamsAreRefusedAndLeaveNothing) {
    TWidget w;
    w.SetName("W");
    w.Count = 300;
    w.Caption = "abc";
    w.Lines.Add("x");
    w.Values = {{"n", Variant(2.5)}};
    w.Blob = "zz";
    const std::string good = streamOf({&w});
    TComponent module;
    // Every proper prefix of the good stream, the empty one included, must raise and leave module
    // with no components.
    for (size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_THROW(readBack(good.substr(0, n), &module), EFilerError);
        EXPECT_EQ(module.ComponentCount(), 0);
    }
    // The returned vector is a temporary, so the component it owns is destroyed at the end of this
    // statement.
    ASSERT_EQ(readBack(good, &module).size(), 1u);

    // Replaces the first occurrence of from, and fails the test if from is absent.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos);
        return s.replace(at, from.size(), to);
    };
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    // Each case changes one spot: the signature, the class name, a property name, the byte after
    // "Count", a length, a count, that same byte set to another value, or the last byte.
    const Case cases[] = {
        {"signature", replaced("OTCS", "OTCX"), "Invalid stream format"},
        {"class", replaced("TWidget", "TWodget"), "Class TWodget not found"},
        {"property", replaced("Caption", "Captain"), "Error reading W.Captain: Property does not exist"},
        {"kind",
         replaced(std::string("\x05"
                              "Count\x03",
                              7),
                  std::string("\x05"
                              "Count\x02",
                              7)),
         "Error reading W.Count: Invalid property value"},
        {"length past the end",
         replaced(std::string("\x03"
                              "abc",
                              4),
                  std::string("\x7F"
                              "abc",
                              4)),
         "Invalid stream format"},
        {"count past the end",
         replaced(std::string("\x0A\x01", 2), std::string("\x0A\xFF\xFF\xFF\xFF\x0F", 6)),
         "Invalid stream format"},
        {"unknown tag",
         replaced(std::string("\x05"
                              "Count\x03",
                              7),
                  std::string("\x05"
                              "Count\x42",
                              7)),
         "Invalid stream format"},
        {"trailing mark", good.substr(0, good.size() - 1) + "\x07", "Invalid stream format"},
    };
    // Each damaged stream must raise with exactly its message and leave module empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            readBack(c.bytes, &module);
            ADD_FAILURE() << "read";
        } catch (const EFilerError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(module.ComponentCount(), 0);
    }
}

// A data set kept in a stream opens at Loaded, after the data source that shows it found it
// by name.
TEST(ComponentStream, DataSetsOpenAtLoadedAndDataSourcesFindThem) {
    FakeTable table;
    table.defs.Add("Name", ftString, 10);
    table.add({Variant(std::string("a"))});
    FakeDataSet ds(table);
    ds.SetName("Data");
    ds.SetFilter("Name = 'a'");
    // The text form below shows that the first option is foCaseInsensitive.
    ds.SetFilterOptions({true, false});
    ds.Open();
    TDataSource source;
    source.SetName("Source");
    source.SetDataSet(&ds);
    source.SetEnabled(false);
    // Source is written before Data, so DataSet = Data is a forward reference.
    const std::string bytes = streamOf({&source, &ds});
    // The bytes already hold Active = True, so closing ds here does not change what is read back.
    ds.Close();
    EXPECT_EQ(textOf(bytes), "object Source: TDataSource\n  DataSet = Data\n  Enabled = False\nend\n"
                             "object Data: TDataSet\n  Active = True\n  Filter = 'Name = ''a'''\n"
                             "  FilterOptions = (foCaseInsensitive)\nend\n");

    TComponentClasses classes;
    classes.Register("TDataSource", [](TComponent* owner) { return std::make_unique<TDataSource>(owner); });
    bool openedWhileLoading = false;
    // The factory ignores the owner, which is null in this read. Every TDataSet it makes is a
    // FakeDataSet over table.
    classes.Register("TDataSet", [&](TComponent*) {
        auto d = std::make_unique<FakeDataSet>(table);
        // openedWhileLoading stays false only if the Open asked for by Active = True runs after
        // Loading() has turned false.
        d->BeforeOpen = [&openedWhileLoading](TDataSet& x) { openedWhileLoading = x.Loading(); };
        return d;
    });
    auto read = readBack(bytes, nullptr, classes);
    auto& rs = dynamic_cast<TDataSource&>(*read[0]);
    auto& rd = dynamic_cast<FakeDataSet&>(*read[1]);
    EXPECT_EQ(rs.DataSet(), &rd);
    EXPECT_FALSE(rs.Enabled());
    EXPECT_TRUE(rd.Active());
    EXPECT_FALSE(openedWhileLoading);
    EXPECT_EQ(rd.Filter(), "Name = 'a'");
    EXPECT_TRUE(rd.FilterOptions().caseInsensitive);
    // The read data set is closed before the test ends.
    rd.Close();
}

} // namespace
} // namespace plat::testing
