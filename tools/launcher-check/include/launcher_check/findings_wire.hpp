#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher_check/findings.hpp"
#include "launcher_check/subject.hpp"

namespace launcher_check {

// Everything a child of root's check sends to root, as bytes, and back: the
// one encoder and decoder of what crosses that pipe. The child is the part
// that parses hostile files, so the decoders take nothing on trust.
//
// A stream is a run of records: a kind byte, the payload's length in 8
// bytes (least significant first), the payload. Within a payload every
// number is 8 bytes the same way, every string its length then its bytes,
// every list its count then its items, every optional a flag byte of 0 or 1.
// A length or count beyond the bytes left or beyond its bound, a flag, kind
// or verdict out of range, prose that quoting would change (a control byte,
// malformed UTF-8) or bytes left over make the whole answer malformed
// (false), never a partial one.
namespace wire {

// Kinds of record, in the order a child may send them: steps, then one answer.
constexpr char kStep = 's';         // the step the child is at, prose
constexpr char kAnswer = 'a';       // its whole answer
constexpr char kOutOfMemory = 'm';  // its memory ran out: empty

// More than any findings hold (a first line is kept to 64 KiB, twice, and
// prose about it): an answer beyond this is not one.
constexpr std::size_t kMostAnswerBytes = 4 * 1024 * 1024;
constexpr std::size_t kMostStepBytes = 1024;
// All a child may send: its answer and a few dozen steps.
constexpr std::size_t kMostStreamBytes = kMostAnswerBytes + 64 * kMostStepBytes;
// Any one string in an answer: a path however long, prose that quotes a
// first line of 64 KiB of control bytes four times over.
constexpr std::size_t kMostFieldBytes = 512 * 1024;
// Any one list: checks, warnings, notes, owners.
constexpr std::size_t kMostListItems = 4096;
// Mac findings: more than any bundle gives.
constexpr std::size_t kMostMacFindings = 1024;

std::string record(char kind, std::string_view payload);

// What root heard of a child's records so far.
struct Heard {
    bool answered = false;
    bool out_of_memory = false;
    std::string answer;
    std::string step;  // the last step the child named
};

// Takes the complete records at the front of `buffer` into `heard`, leaving
// a record not yet whole; false when they are not records of a child's (an
// unknown kind, a bound passed, a step that is not plain prose, anything
// after the answer).
bool take_records(std::string& buffer, Heard& heard);

// Prose a person may be shown as it is: quoting would leave every byte as
// it is (text/quote.hpp), so nothing in it acts on a terminal.
bool is_plain_prose(std::string_view text);

}  // namespace wire

// What root's first child found: the look at the path given (GivenPath but
// its `denied`), and the owners of the way to what the check reads.
struct Look {
    GivenPath given;
    // The way was looked at whole: every name on it was there and could be
    // looked at, and the bundle's own name opened as a directory, no link.
    bool whole = false;
    std::vector<uid_t> owners;  // every owner met but root, sorted, once each
};

std::string encode_look(const Look& look);
bool decode_look(std::string_view bytes, Look& look);

// The findings. Byte strings (paths, the line, the value, a Mac finding's
// subject) may hold any bytes, since every report quotes them; prose must be
// plain (wire::is_plain_prose). What root can tell from the findings
// themselves must agree: a hand-over only with its verdict, and that verdict
// only with a hand-over or the content withheld; a kept
// line or value no longer than its size.
std::string encode_findings(const Findings& findings);
bool decode_findings(std::string_view bytes, Findings& findings);

}  // namespace launcher_check
