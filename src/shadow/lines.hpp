// The explain report's words: one row for every kind of line. The walk
// (dec/walk.hpp, dec/readers.hpp) only names the event and passes its values;
// the report writer (shadow/tracer.hpp) puts them where the row's {slots} are,
// in the order given. A new kind of line is a row here and a call at its
// point in the walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace shadow {

// Each event's value is the index of its row in kWords, so a new event goes at the same position
// in both. The list, tuple and set events of one kind stay in that order with nothing between
// them, and Count stays last.
enum class Event : uint8_t {
  // The frame around the top value.
  Started,
  Stopped,
  // Its row fills {end}, {left} and {length}, in that order, from the three values the walk
  // passes.
  Unparsed,
  StoppedOnError,
  // The line that opens every value.
  ValueHeader,

  // Values held in the tag alone.
  NoneParsed,
  TrueParsed,
  FalseParsed,
  FloatZeroParsed,
  EmptyStringParsed,
  EmptyListParsed,
  EmptyTupleParsed,
  EmptySetParsed,
  EmptyDictParsed,
  IntZeroParsed,
  EmptyBytesParsed,
  // The optimized int comes as a pair: the Found line carries no values and the Parsed line
  // carries the one value read.
  SmallIntFound,
  SmallIntParsed,

  // Numbers.
  PositiveIntFound,
  NegativeIntFound,
  IntParsed,
  FloatFound,
  OptimizedFloatFound,
  FloatParsed,
  // VarintByte carries only an offset; VarintParsed carries the value and then the number of bytes
  // read, in that slot order.
  VarintStarted,
  VarintByte,
  VarintParsed,
  FloatBytesStarted,
  FloatBytesParsed,
  OptimizedFloatStarted,
  // The optimized float's four lines split on sign and on whether decimals follow. NegativeFloat's
  // slot is named {magnitude}, but slot names are never read, so only a slot's position counts.
  PositiveWholeFloat,
  NegativeWholeFloat,
  PositiveFloat,
  NegativeFloat,

  // Strings and bytes.
  StringFound,
  StringParsed,
  StringStarted,
  StringSizeExpected,
  StringSize,
  ShortStringSize,
  Inflating,
  BytesFound,
  BytesParsed,
  BytesSizeExpected,
  BytesSize,

  // Containers.
  ListFound,
  TupleFound,
  SetFound,
  DictFound,
  // No short-form event exists for sets or dicts; they have only the SizeExpected form.
  ListShort,
  TupleShort,
  ListSizeExpected,
  TupleSizeExpected,
  SetSizeExpected,
  ListExpects,
  TupleExpects,
  SetExpects,
  ListElement,
  TupleElement,
  SetElement,
  ListDone,
  TupleDone,
  SetDone,
  DictSizeExpected,
  DictExpects,
  DictPair,
  DictDone,

  // Cache references.
  IntCacheFound,
  FloatCacheFound,
  StringCacheFound,
  IntCacheIndex,
  FloatCacheIndex,
  StringCacheIndex,
  IntCacheHit,
  FloatCacheHit,
  StringCacheHit,

  // Date-times.
  DateTimeFound,
  DateTimeOffsetFound,
  DateTimeIanaFound,
  DateTimeParsed,
  OffsetExpected,
  DateTimeOffsetParsed,
  ZoneExpected,
  DateTimeIanaParsed,

  // Not an event: its value is the number of events, and rows_in_order requires kWords to have
  // exactly that many rows.
  Count
};

// One row of the report. It keeps its event so the compile-time check can confirm that each row
// sits at its event's index.
struct Words {
  Event event;
  bool indented;     // by the value's nesting level, or at the margin
  const char* text;  // a {slot} for each value, in the order the walk passes them
};

// Indexed by Event through words(). The unindented rows are the frame lines and ValueHeader;
// Tracer::on indents the rest. Tracer::on static_asserts that the values it is given match the
// row's slot count, so adding or removing a {slot} changes every call for that event.
inline constexpr Words kWords[] = {
    {Event::Started, false, "Parsing started at offset {offset}, total length {length}"},
    {Event::Stopped, false, "Parsing stopped at offset {end}"},
    {Event::Unparsed, false,
     "[ERROR] Corrupt data, finished at offset {end}, but still have {left} bytes unparsed, "
     "total data length {length}"},
    {Event::StoppedOnError, false, "[ERROR] Parsing stopped: {message}"},
    // The command-line tool finds a report's values by this line
    // (python/vantlo_cli, HEADER_FORM): the two change together.
    {Event::ValueHeader, false,
     "-------------- [Offset {offset}] [Tag {tag} / 0x{tag_hex}] [Nesting level {level}]"
     "---------------"},

    {Event::NoneParsed, true, "None object parsed."},
    {Event::TrueParsed, true, "Boolean True parsed."},
    {Event::FalseParsed, true, "Boolean False parsed."},
    {Event::FloatZeroParsed, true, "Float zero 0.0 parsed."},
    {Event::EmptyStringParsed, true, "Empty string '' parsed."},
    {Event::EmptyListParsed, true, "Empty list [] parsed."},
    {Event::EmptyTupleParsed, true, "Empty tuple (,) parsed."},
    {Event::EmptySetParsed, true, "Empty set parsed."},
    {Event::EmptyDictParsed, true, "Empty dict parsed."},
    {Event::IntZeroParsed, true, "Integer zero 0 parsed."},
    {Event::EmptyBytesParsed, true, "Empty bytes b'' parsed."},
    {Event::SmallIntFound, true, "Optimized int tag found, attempting to parse it"},
    {Event::SmallIntParsed, true, "Integer={value} parsed"},

    {Event::PositiveIntFound, true, "Positive integer tag found, attempting to parse it"},
    {Event::NegativeIntFound, true, "Negative integer tag found, attempting to parse it"},
    {Event::IntParsed, true, "Integer={magnitude} parsed, pushing to cache"},
    {Event::FloatFound, true, "Float tag found, attempting to parse it"},
    {Event::OptimizedFloatFound, true, "Optimized float tag found, attempting to parse it"},
    {Event::FloatParsed, true, "Float={value} parsed, pushing to cache"},
    {Event::VarintStarted, true, "Parsing of a var_int started at offset {offset}"},
    {Event::VarintByte, true, "Var_int parsing, offset {offset}"},
    {Event::VarintParsed, true, "Var_int parsed {value}, {length} bytes read"},
    {Event::FloatBytesStarted, true, "Parsing of an 8-byte float started at offset {offset}"},
    {Event::FloatBytesParsed, true, "An 8-byte float ({value}) parsed; 8 bytes read"},
    {Event::OptimizedFloatStarted, true,
     "Parsing of an optimized float started; expecting an int at offset {offset}"},
    {Event::PositiveWholeFloat, true, "Positive float without decimals parsed: {value}"},
    {Event::NegativeWholeFloat, true, "Negative float without decimals parsed: {value}"},
    {Event::PositiveFloat, true, "Positive float parsed: {value}"},
    {Event::NegativeFloat, true, "Negative float parsed: {magnitude}"},

    {Event::StringFound, true, "String tag found, attempting to parse it"},
    {Event::StringParsed, true, "String with len={length} parsed, pushing to cache"},
    {Event::StringStarted, true, "Parsing of a string started at offset {offset}"},
    {Event::StringSizeExpected, true, "Expected integer (string size) at offset {offset}"},
    {Event::StringSize, true, "Expected string size: {size}"},
    {Event::ShortStringSize, true,
     "It is an optimized string, no need to parse its size; expected string size is {size}"},
    {Event::Inflating, true, "It is compressed string, so decompress it..."},
    {Event::BytesFound, true, "Bytes tag found, attempting to parse it"},
    {Event::BytesParsed, true, "Bytes with len={length} parsed"},
    {Event::BytesSizeExpected, true, "Expect bytes size, parse int at {offset}"},
    {Event::BytesSize, true, "Bytes block expect size {size}"},

    {Event::ListFound, true, "List tag found, attempting to parse it"},
    {Event::TupleFound, true, "Tuple tag found, attempting to parse it"},
    {Event::SetFound, true, "Set tag found, attempting to parse it"},
    {Event::DictFound, true, "Dict tag found, attempting to parse it"},
    {Event::ListShort, true, "It is an optimized list, no need to parse its size"},
    {Event::TupleShort, true, "It is optimized tuple, no need to parse its size"},
    {Event::ListSizeExpected, true, "Expect List size, parse int at {offset}"},
    {Event::TupleSizeExpected, true, "Expect tuple size, parse int at {offset}"},
    {Event::SetSizeExpected, true, "Expect Set size, parse int at {offset}"},
    {Event::ListExpects, true, "List expects {count} elements"},
    {Event::TupleExpects, true, "Tuple expects {count} elements"},
    {Event::SetExpects, true, "Set expects {count} elements"},
    {Event::ListElement, true, "Processed List element {index}"},
    {Event::TupleElement, true, "Processed tuple element {index}"},
    {Event::SetElement, true, "Processed Set element {index}"},
    {Event::ListDone, true, "List with {count} elements fully parsed"},
    {Event::TupleDone, true, "Tuple with {count} elements fully parsed"},
    {Event::SetDone, true, "Set with {count} elements fully parsed"},
    {Event::DictSizeExpected, true, "Expect dict size, parse int at {offset}"},
    {Event::DictExpects, true, "Dict expects {count} elements(pairs)"},
    {Event::DictPair, true, "Start parsing {index} element (pair) for dict"},
    {Event::DictDone, true, "Dict with {count} elements (pairs) fully parsed"},

    {Event::IntCacheFound, true,
     "Integer cache tag found; expecting a 1-byte cache index at offset {offset}"},
    {Event::FloatCacheFound, true,
     "Float cache tag found; expecting a 1-byte cache index at offset {offset}"},
    {Event::StringCacheFound, true,
     "String cache tag found; expecting a 1-byte cache index at offset {offset}"},
    {Event::IntCacheIndex, true, "Integer cache requested index {index}"},
    {Event::FloatCacheIndex, true, "Float cache requested index {index}"},
    {Event::StringCacheIndex, true, "String cache requested index {index}"},
    {Event::IntCacheHit, true, "Retrieved from integer cache: index={index}, value={value}"},
    {Event::FloatCacheHit, true, "Retrieved from float cache: index={index}, value={value}"},
    {Event::StringCacheHit, true, "Retrieved from string cache: index={index}, value='{value}'"},

    {Event::DateTimeFound, true,
     "Datetime without timezone tag found. A float (timestamp) is now expected."},
    {Event::DateTimeOffsetFound, true,
     "Datetime with offset tag found. A float (timestamp) is now expected."},
    {Event::DateTimeIanaFound, true,
     "Datetime with IANA tag found. A float (timestamp) is now expected."},
    {Event::DateTimeParsed, true, "Datetime without timezone (timestamp={timestamp}) parsed"},
    {Event::OffsetExpected, true,
     "Timestamp={timestamp} parsed. An integer (offset) is now expected."},
    {Event::DateTimeOffsetParsed, true,
     "Datetime with offset (timestamp={timestamp}, offset={offset}) parsed"},
    {Event::ZoneExpected, true, "Timestamp={timestamp} parsed. A string (IANA) is now expected."},
    {Event::DateTimeIanaParsed, true,
     "Datetime with IANA (timestamp={timestamp}, IANA='{zone}') parsed"},
};

// A direct array index with no search, which rows_in_order makes correct. It is defined only for
// events before Count, since kWords has Count rows.
constexpr const Words& words(Event e) { return kWords[static_cast<size_t>(e)]; }

// A row's text split at its slots, worked out when the program is compiled:
// piece i is the `length[i]` characters from `start[i]`, and the i-th value
// goes after it.
template <size_t Slots>
struct Pieces {
  // N slots cut a text into N + 1 pieces, the last one after the final slot. For "Var_int parsed
  // {value}, {length} bytes read" the (start, length) pairs are (0, 15), (22, 2) and (32, 11).
  size_t start[Slots + 1] = {};
  size_t length[Slots + 1] = {};
};

// The number of slots, or -1 for a brace without its partner.
constexpr int slots(const char* s) {
  // Counts closing braces that close an open one, so "a{b}c{d}" gives 2. A second '{' before its
  // '}', a '}' with none open, or a '{' still open at the end gives -1, which rows_in_order turns
  // into a compile error.
  int n = 0;
  bool open = false;
  for (; *s; ++s) {
    if (*s == '{') {
      if (open) return -1;
      open = true;
    } else if (*s == '}') {
      if (!open) return -1;
      open = false;
      ++n;
    }
  }
  return open ? -1 : n;
}

// Needs Slots equal to slots(s). The Tracer passes its number of values, which its static_assert
// has already made equal, and the call is a constant evaluation for each event.
template <size_t Slots>
constexpr Pieces<Slots> pieces(const char* s) {
  Pieces<Slots> p;
  // at is where the current literal run starts and piece is the index being written. The text
  // between '{' and '}' lands in no piece, so slot names never reach the report.
  size_t i = 0, at = 0, piece = 0;
  for (; s[i]; ++i) {
    if (s[i] == '{') {
      // A '{' ends the current piece at i; the Tracer appends the slot's value after it.
      p.start[piece] = at;
      p.length[piece] = i - at;
      ++piece;
    } else if (s[i] == '}') {
      // Moves past the brace so the next piece begins right after the slot.
      at = i + 1;
    }
  }
  // The tail after the last slot, which is empty when the text ends in a slot: "Positive float
  // parsed: {value}" leaves length 0 at its end. A text with no slots is all tail.
  p.start[piece] = at;
  p.length[piece] = i - at;
  return p;
}

namespace check {
// Fails if the row count differs from Count, if any row sits at an index other than its event's
// value, or if any row's braces do not pair.
constexpr bool rows_in_order() {
  if (std::size(kWords) != static_cast<size_t>(Event::Count)) return false;
  for (size_t i = 0; i < std::size(kWords); ++i)
    if (static_cast<size_t>(kWords[i].event) != i || slots(kWords[i].text) < 0) return false;
  return true;
}
}  // namespace check
// A mismatch stops the build instead of sending a line to another event's words.
static_assert(check::rows_in_order(), "one row per event, in the order of Event, braces paired");
// The walk names a list's event and finds the tuple's and the set's after it.
namespace check {
// True only when tuple and set follow list by exactly one and two.
constexpr bool by_kind(Event list, Event tuple, Event set) {
  return static_cast<int>(tuple) == static_cast<int>(list) + 1 &&
         static_cast<int>(set) == static_cast<int>(list) + 2;
}
}  // namespace check
// Covers the four container families whose events the walk finds by offset; the Found, Short and
// cache events are not checked here.
static_assert(check::by_kind(Event::ListSizeExpected, Event::TupleSizeExpected, Event::SetSizeExpected) &&
              check::by_kind(Event::ListExpects, Event::TupleExpects, Event::SetExpects) &&
              check::by_kind(Event::ListElement, Event::TupleElement, Event::SetElement) &&
              check::by_kind(Event::ListDone, Event::TupleDone, Event::SetDone));

}  // namespace shadow
