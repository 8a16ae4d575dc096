#pragma once
// A list of ANSI strings with a change notification, as the SQL text of a query and the
// name lists of a database are kept.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

class TStringList {
public:
    TStringList() = default;
    // Copies the lines only; the change handler stays with its list.
    TStringList(const TStringList& o) : items_(o.items_) {}
    TStringList& operator=(const TStringList& o); // Assign

    int Count() const { return int(items_.size()); }
    // "List index out of bounds (%d)" outside 0..Count-1.
    const std::string& Strings(int i) const;
    void SetStrings(int i, std::string s);
    const std::string& operator[](int i) const { return Strings(i); }

    int Add(std::string s);            // the new line's index
    void Insert(int i, std::string s); // i in 0..Count
    void Delete(int i);
    void Clear(); // no notification when already empty
    // Index of the first line equal to s ignoring ASCII case, or -1.
    int IndexOf(std::string_view s) const;

    // The lines, each followed by CR LF; SetText splits on CR LF, LF or CR.
    std::string Text() const;
    void SetText(std::string_view text);

    // OnChange runs after every change, or once at the EndUpdate that ends the outermost
    // BeginUpdate.
    void BeginUpdate() { ++updateCount_; }
    void EndUpdate();
    std::function<void()> OnChange;

private:
    void Changed();
    std::vector<std::string> items_;
    int updateCount_ = 0;
};

} // namespace plat
