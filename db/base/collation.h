#pragma once
// Collation and case mapping of the engine, fixed in code.
//
// These rules decide the order of text keys stored in index pages, so they never depend on
// the process locale and never change silently: a change here changes the meaning of
// existing files and needs an index rebuild.
//
// ANSI text is Windows-1252 bytes; wide text is UTF-16 code units.
//
// ANSI order ("string sort": punctuation and symbols are ordinary characters, nothing is
// ignored). Each byte has three weights, compared level by level over the whole strings
// (a string that is a prefix of another sorts first at the level where it runs out):
//  1. Primary, by character class and then within the class:
//     controls 00-1F, 7F and the unassigned bytes 81 8D 8F 90 9D (in byte order)
//     < blank (20, and A0 as a blank with a secondary mark)
//     < punctuation and symbols (in byte order: ASCII ! to ~, then the symbols of 80-BF, D7, F7)
//     < digits 0-9 (superscripts B9 B2 B3 weigh as 1 2 3 with a secondary mark)
//     < letters a-z, where accented forms weigh as their base letter (secondary mark), and
//       the letters without a base letter come after their neighbour: ae-ligature E6/C6
//       after a, eth F0/D0 after d, oe-ligature 9C/8C after o, sharp s DF after s, thorn
//       FE/DE after z, micro sign B5 last. Ordinals AA and BA weigh as a and o.
//  2. Secondary, the accent: none < acute < grave < circumflex < tilde < diaeresis < ring
//     < cedilla < stroke < caron < hook < ordinal/superscript < no-break.
//  3. Tertiary, the case: lower case before upper case.
//  4. Last, the bytes themselves, so that only identical strings compare equal.
// Case-insensitive comparison stops after level 2: case is ignored, accents are not.
// Examples: "a" < "A" < "b"; "-" < "0" < "a"; "e" < "é" < "f"; "ab" < "Ab" < "abc".
//
// Wide order: a code unit that Windows-1252 can hold (ASCII, Latin-1 and the 1252 letters
// and symbols of 80-9F such as U+20AC, U+0152, U+0160) weighs as that byte, so Latin-1 text
// orders the same in ANSI and wide form. Every other code unit comes after all of them in
// the order of its lower-case form (below), with case as the tertiary level.
//
// Case mapping: ANSI through plat::AnsiUpperChar/AnsiLowerChar (1252 letter pairs; DF and
// B5 have no pair). Wide: simple one-to-one mapping per UTF-16 code unit, the length never
// changes (a character whose other case is not one code unit stays as it is, so U+00DF
// stays). Covered: ASCII, Latin-1 (U+00FF <-> U+0178), Latin Extended-A (not U+0130,
// U+0131, U+017F), the regular pairs of Latin Extended-B (U+01CD-01DC, 01DE-01EF,
// 01F8-021F, 0222-0233, 0246-024F), Greek (U+0386-038F and 0391-03AB, final sigma upper-cases
// to U+03A3), Cyrillic (U+0400-04FF pairs, 0500-052F), Armenian (U+0531-0556), Latin
// Extended Additional (U+1E00-1E95, 1EA0-1EFF), Roman numerals (U+2160-216F), circled
// letters (U+24B6-24CF) and fullwidth Latin (U+FF21-FF3A). Surrogates never change.
#include <string>
#include <string_view>

#include "platform/kernel/strings.h"

namespace zdb {

// <0, 0 or >0 (always -1, 0 or 1).
int CompareAnsi(std::string_view a, std::string_view b, bool caseInsensitive);
int CompareWide(std::u16string_view a, std::u16string_view b, bool caseInsensitive);
// One character against another, as CompareAnsi/CompareWide would compare them.
bool AnsiCharsEqual(char a, char b, bool caseInsensitive);
bool WideCharsEqual(char16_t a, char16_t b, bool caseInsensitive);

char16_t WideUpperChar(char16_t c);
char16_t WideLowerChar(char16_t c);
std::u16string EngineWideUpperCase(std::u16string_view s);
std::u16string EngineWideLowerCase(std::u16string_view s);

// Windows-1252 byte for a UTF-16 code unit (false when 1252 has none) and back.
using plat::AnsiToWideChar;
using plat::WideToAnsiChar;

} // namespace zdb
