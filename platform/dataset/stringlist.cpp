/*
 * Keeps the lines in a vector and sends every change through Changed, which calls OnChange unless
 * a BeginUpdate is open; the EndUpdate that brings the count back to zero then calls it once.
 */
#include "platform/dataset/stringlist.h"

#include "platform/dataset/dbcommon.h"
#include "platform/kernel/strings.h"

namespace plat {

namespace {
// Raises through DatabaseError, naming the index, when i is outside 0..count-1.
void checkIndex(int i, int count) {
    if (i < 0 || i >= count) DatabaseError(Format(dbmsg::ListIndexError, {i}));
}
} // namespace

TStringList& TStringList::operator=(const TStringList& o) {
    if (this != &o) {
        // Bracketing the copy gives one notification from EndUpdate, even when the lines were
        // already equal.
        BeginUpdate();
        items_ = o.items_;
        EndUpdate();
    }
    return *this;
}

const std::string& TStringList::Strings(int i) const {
    checkIndex(i, Count());
    return items_[size_t(i)];
}

void TStringList::SetStrings(int i, std::string s) {
    checkIndex(i, Count());
    items_[size_t(i)] = std::move(s);
    Changed();
}

int TStringList::Add(std::string s) {
    items_.push_back(std::move(s));
    Changed();
    return Count() - 1;
}

void TStringList::Insert(int i, std::string s) {
    // Checking against Count()+1 lets i equal Count, which appends.
    checkIndex(i, Count() + 1);
    items_.insert(items_.begin() + i, std::move(s));
    Changed();
}

void TStringList::Delete(int i) {
    checkIndex(i, Count());
    items_.erase(items_.begin() + i);
    Changed();
}

void TStringList::Clear() {
    if (items_.empty()) return;
    items_.clear();
    Changed();
}

int TStringList::IndexOf(std::string_view s) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (SameText(items_[i], s)) return int(i);
    return -1;
}

std::string TStringList::Text() const {
    std::string r;
    for (const std::string& s : items_) {
        r += s;
        r += "\r\n";
    }
    return r;
}

void TStringList::SetText(std::string_view text) {
    BeginUpdate();
    items_.clear();
    size_t i = 0;
    while (i < text.size()) {
        // CR LF counts as one break, so "a\r\n\nb" gives "a", "", "b"; a final break adds no empty
        // line, so Text round-trips.
        size_t e = text.find_first_of("\r\n", i);
        if (e == std::string_view::npos) e = text.size();
        items_.emplace_back(text.substr(i, e - i));
        if (e < text.size() && text[e] == '\r' && e + 1 < text.size() && text[e + 1] == '\n') ++e;
        i = e + 1;
    }
    EndUpdate();
}

void TStringList::EndUpdate() {
    // An EndUpdate without a matching BeginUpdate leaves the count at zero and notifies nothing.
    if (updateCount_ > 0 && --updateCount_ == 0) Changed();
}

void TStringList::Changed() {
    if (updateCount_ == 0 && OnChange) OnChange();
}

} // namespace plat
