#include "engine/knownurls.h"

#include <utility>

namespace ot {

namespace {

// Beyond this many the rows met are forgotten and learnt again (a bound on memory); whole
// rows take more room each (about a kilobyte): enough of them for the URLs under test and
// those tested last, which are the ones read again.
constexpr size_t kMaxKnownURLs = 250000, kMaxURLRows = 1024;

} // namespace

void TKnownURLs::Forget() {
    allKnown_ = false;
    linkOfText_.clear();
    knownURLs_.clear();
    urlRows_.clear();
}

void TKnownURLs::Learn(int32_t link, std::string text, int32_t resultType, const std::string* urlText) {
    if (knownURLs_.size() >= kMaxKnownURLs) Forget();
    auto [it, added] = knownURLs_.try_emplace(link, KnownURL{std::move(text), resultType});
    if (!added) it->second.ResultType = resultType; // a row's text never changes
    if (urlText && *urlText == it->second.Text) linkOfText_.emplace(std::string_view(it->second.Text), link);
}

const TKnownURLs::KnownURL* TKnownURLs::Find(int32_t link) const {
    const auto it = knownURLs_.find(link);
    return it == knownURLs_.end() ? nullptr : &it->second;
}

const int32_t* TKnownURLs::LinkOf(std::string_view text) const {
    const auto it = linkOfText_.find(text);
    return it == linkOfText_.end() ? nullptr : &it->second;
}

const URLRecord* TKnownURLs::Row(int32_t link) const {
    const auto it = urlRows_.find(link);
    return it == urlRows_.end() ? nullptr : &it->second;
}

const URLRecord& TKnownURLs::KeepRow(int32_t link, URLRecord row) {
    if (urlRows_.size() >= kMaxURLRows) urlRows_.clear();
    return urlRows_.insert_or_assign(link, std::move(row)).first->second;
}

void TKnownURLs::SetResultType(int32_t link, int32_t resultType) {
    const auto it = knownURLs_.find(link);
    if (it != knownURLs_.end()) it->second.ResultType = resultType;
}

} // namespace ot
