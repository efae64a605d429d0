// The signature writer from the command line, for the tests that hold it to
// real signatures and to an independent reader:
//   macho-sign directory CODE KEY=VALUE...   the code directory over the bytes
//       of the file CODE, on standard output; keys: identifier, team, version,
//       flags, hash-type, page-log2, platform, exec-base, exec-limit,
//       exec-flags, runtime, identifier-alignment, special (slot -1 first, hex, comma-separated,
//       "-" for a zero slot)
//   macho-sign sign IN OUT IDENTIFIER [INFO_PLIST [CODE_RESOURCES]]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "macho/code_directory_build.hpp"
#include "macho/signed_slice.hpp"

namespace {

// Turns command-line words into calls on the signature writer and hands back its bytes for a test
// to compare. main checks the argument count for each mode, and directory and sign index argv on
// the strength of that. Both load their inputs whole with slurp; directory prints the built bytes,
// sign writes them to OUT. Status 1 means the signer reported a problem, 2 bad usage or an input
// that could not be read.
bool slurp(const char* path, std::string& into) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    into.resize(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    return static_cast<bool>(in.read(&into[0], static_cast<std::streamsize>(into.size())));
}

std::string unhex(const std::string& text) {
    std::string out;
    // Two digits make one byte, so "0aff" gives 0x0a 0xff; a lone last digit is dropped.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoul(text.substr(i, 2), nullptr, 16));
    return out;
}

int directory(int argc, char** argv) {
    std::string code;
    if (!slurp(argv[2], code)) return 2;
    macho::CodeDirectoryInputs inputs;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t eq = arg.find('=');
        if (eq == std::string::npos) return 2;
        // The split is at the first '=', so a value may hold more of them: identifier=a=b sets
        // a=b.
        const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
        // Base 0 lets the prefix decide: 0x10 is 16, 010 is 8 and 10 is ten. Parsing waits for the
        // call, so identifier and team values never go through it.
        const auto number = [&] { return std::stoull(value, nullptr, 0); };
        if (key == "identifier")
            inputs.identifier = value;
        else if (key == "team")
            inputs.team_id = value;
        else if (key == "version")
            inputs.version = static_cast<std::uint32_t>(number());
        else if (key == "flags")
            inputs.flags = static_cast<std::uint32_t>(number());
        else if (key == "hash-type")
            inputs.hash_type = static_cast<unsigned>(number());
        else if (key == "page-log2")
            inputs.page_size_log2 = static_cast<unsigned>(number());
        else if (key == "platform")
            inputs.platform = static_cast<unsigned>(number());
        else if (key == "exec-base")
            inputs.exec_seg_base = number();
        else if (key == "exec-limit")
            inputs.exec_seg_limit = number();
        else if (key == "exec-flags")
            inputs.exec_seg_flags = number();
        else if (key == "identifier-alignment")
            inputs.identifier_alignment = static_cast<unsigned>(number());
        else if (key == "runtime")
            inputs.runtime = static_cast<std::uint32_t>(number());
        else if (key == "special") {
            std::stringstream slots(value);
            std::string slot;
            // "-,00ff" pushes an empty string for slot -1, then two bytes for slot -2; the order
            // given is the slot order.
            while (std::getline(slots, slot, ','))
                inputs.special_slots.push_back(slot == "-" ? "" : unhex(slot));
        } else {
            std::fprintf(stderr, "macho-sign: unknown key %s\n", key.c_str());
            return 2;
        }
    }
    const std::string out = macho::build_code_directory(inputs, code);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

int sign(int argc, char** argv) {
    std::string file, info, resources;
    // The && guards keep argv[5] and argv[6] unread unless given; a file left out is passed on as
    // an empty string.
    if (!slurp(argv[2], file) || (argc > 5 && !slurp(argv[5], info)) ||
        (argc > 6 && !slurp(argv[6], resources)))
        return 2;
    const macho::SignedFile signed_file = macho::sign_adhoc(file, {argv[4], info, resources});
    if (!signed_file.problem.empty()) {
        std::fprintf(stderr, "macho-sign: %s\n", signed_file.problem.c_str());
        return 1;
    }
    // OUT is opened, and so truncated, only once signing has succeeded: a refused IN leaves an
    // existing OUT as it was.
    std::ofstream out(argv[3], std::ios::binary);
    out << signed_file.bytes;
    return out ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "directory" && argc >= 3) return directory(argc, argv);
    if (mode == "sign" && argc >= 5 && argc <= 7) return sign(argc, argv);
    std::fprintf(
        stderr,
        "usage: macho-sign directory CODE KEY=VALUE... | sign IN OUT IDENTIFIER [INFO [RESOURCES]]\n");
    return 2;
}
