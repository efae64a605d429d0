// The decoders of what a child of root's check sends, given any bytes: none
// reads past its input, and what one takes is exactly what its encoder
// writes (so no two streams decode alike) and holds only plain prose where
// a report shows prose as it is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "launcher_check/findings_wire.hpp"

namespace {

using launcher_check::wire::is_plain_prose;

void require_plain(const launcher_check::Findings& f) {
    FUZZ_REQUIRE(is_plain_prose(f.launcher_path_note) && is_plain_prose(f.launcher_target_detail));
    FUZZ_REQUIRE(is_plain_prose(f.withheld) && is_plain_prose(f.outcome.reason) &&
                 is_plain_prose(f.outcome.fix));
    FUZZ_REQUIRE(is_plain_prose(f.outcome.failed_step) && is_plain_prose(f.outcome.report_line));
    for (const auto* list : {&f.resources_notes, &f.warnings, &f.notes}) {
        for (const std::string& s : *list) FUZZ_REQUIRE(is_plain_prose(s));
    }
    for (const launcher_check::Check& c : f.checks)
        FUZZ_REQUIRE(is_plain_prose(c.what) && is_plain_prose(c.detail));
    for (const launcher_check::MacFinding& m : f.mac_findings) {
        FUZZ_REQUIRE(is_plain_prose(m.id) && is_plain_prose(m.text) && is_plain_prose(m.fix));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The first byte picks the decoder, so that each sees every input.
    if (bytes.empty()) return 0;
    const std::string_view rest = bytes.substr(1);
    switch (static_cast<unsigned char>(bytes[0]) % 3) {
    case 0: {
        launcher_check::Findings f;
        if (launcher_check::decode_findings(rest, f)) {
            FUZZ_REQUIRE(launcher_check::encode_findings(f) == rest);
            require_plain(f);
        }
        break;
    }
    case 1: {
        launcher_check::Look look;
        if (launcher_check::decode_look(rest, look)) FUZZ_REQUIRE(launcher_check::encode_look(look) == rest);
        break;
    }
    default: {
        std::string buffer(rest);
        launcher_check::wire::Heard heard;
        if (launcher_check::wire::take_records(buffer, heard)) {
            FUZZ_REQUIRE(buffer.size() <= rest.size());
            FUZZ_REQUIRE(heard.step.size() <= launcher_check::wire::kMostStepBytes &&
                         is_plain_prose(heard.step));
            FUZZ_REQUIRE(heard.answer.size() <= launcher_check::wire::kMostAnswerBytes);
        }
        break;
    }
    }
    return 0;
}
