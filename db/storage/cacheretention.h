#pragma once
// Which pages the shared page cache keeps longest.
//
// The shared cache of a database file holds far fewer pages than a large table has, so every
// page it keeps is one that another page is not. Pages are kept by what they are for:
//   - Path pages: what every operation passes through before it reaches a row: B-tree node
//     (non-leaf) pages, table headers and metadata, the table list, the directory, sessions and
//     lock files and the free-space maps. They are few (a node page leads to hundreds of pages
//     below it) and each is used by nearly every look-up, insert and scan.
//   - Leaf pages: index leaves (and pages of no known kind). A look-up or insert uses one leaf
//     per index, somewhere in the tree.
//   - Passing pages: record and BLOB pages. A look-up, a report or a rebuild reads them once
//     for a record or a few and moves on; only the last few written (a table's insert page)
//     or read (a scan's current page) are used again soon.
//   - Scanned pages: passing pages a scan in page order read in runs after it had read as many
//     as half the cache holds (pages.h, ScanKeptPages). Such a scan is longer than the cache
//     can keep: were its pages kept as the others, it would push out every other passing page
//     and then its own first pages before the next scan of the same table came back to them.
// When the cache is over its limit it lets go of unused pages, least recently used first, in
// this order: scanned pages, passing pages while they are more than PassingFloor of the cache,
// then leaf pages, then the remaining passing pages, then path pages. So a long scan of records
// or of an index's leaves (a report statement, a table rebuilt) cannot push the path pages out,
// leaves stay ahead of the records a look-up reads once, and a scan longer than the cache reads
// its later pages into the buffers of those it has used, keeping its first pages for the next.
//
// A page's class follows its header (type and, for index pages, the leaf flag) and its Scanned
// mark; the cache takes it when the page joins and each time the page is used.
#include <cstdint>

namespace zdb {

class TZDBPage;

enum class TZDBRetentionClass : uint8_t { Passing = 0, Leaf = 1, Path = 2, Scanned = 3 };
constexpr int RetentionClassCount = 4;

TZDBRetentionClass RetentionClassOf(const TZDBPage& page);

// The passing pages the cache keeps before it lets go of a leaf: an eighth of its limit.
constexpr int32_t PassingFloor(int32_t cacheLimit) {
    return cacheLimit / 8;
}

} // namespace zdb
