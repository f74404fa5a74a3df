// Builds the byte-at-a-time decoder state tables of the CCITT codecs from the
// code tables in src/tif_fax3tables.h and writes them as a C++ source file.
//
// Usage: gen_fax3_states OUTPUT.cpp
//
// A state is either a start state (a code begins at bit position p of the
// current byte, p = 0 for the bit 0x80) or a continuation state (the bits read
// up to the end of the previous byte form a given unfinished prefix of a code
// of a given colour). For every state and every byte value the generator reads
// the byte's bits one at a time, most significant first, and records what the
// decoder must do: either a code ends inside the byte (its action, and the bit
// position just after it as next state) or the byte runs out first (action 0,
// and the continuation state of the prefix collected so far, numbered in the
// order in which prefixes are first met).
//
// The run tables treat eleven or more 0 bits as fill before an EOL: such a
// prefix collapses into one zero-fill state per colour, and the first 1 bit
// after it completes the EOL, whatever the number of zeros.
#include "tif_fax3tables.h"

#include <cstdio>
#include <map>
#include <tuple>
#include <vector>

namespace {

struct Code {
    int len;
    unsigned bits;
    int action;
};

using CodeMap = std::map<std::pair<int, unsigned>, int>; // (length, bits) -> action

struct CodeSet {
    std::vector<CodeMap> colours; // one map per colour, white first
    bool zeroFill;                // eleven or more zeros form a fill prefix (run tables)
};

struct State {
    int colour;
    int start; // bit position of a start state, or -1 for a continuation state
    int len;   // prefix length (continuation states)
    unsigned bits;
    bool fill; // the colour's zero-fill prefix
};

struct Tables {
    std::vector<std::vector<uint8_t>> action;
    std::vector<std::vector<uint8_t>> next;
};

constexpr int kLongestCode = 13;

CodeMap codeMap(const std::vector<Code>& codes) {
    CodeMap map;
    for (const Code& c : codes)
        map[{c.len, c.bits}] = c.action;
    return map;
}

// Runs the construction; returns false (after a message) when a prefix grows
// beyond every code, which means the code set is not complete.
bool generate(const CodeSet& set, Tables& out) {
    const int colours = static_cast<int>(set.colours.size());
    std::vector<State> states;
    for (int colour = 0; colour < colours; ++colour)
        for (int p = 0; p < 8; ++p)
            states.push_back({colour, p, 0, 0, false});
    std::map<std::tuple<int, int, unsigned, bool>, int> numbers;

    for (size_t s = 0; s < states.size(); ++s) {
        std::vector<uint8_t> actions(256), nexts(256);
        for (int b = 0; b < 256; ++b) {
            State st = states[s];
            int action = -1;
            int next = 0;
            for (int pos = st.start < 0 ? 0 : st.start; pos < 8 && action < 0; ++pos) {
                const unsigned bit = (static_cast<unsigned>(b) >> (7 - pos)) & 1u;
                if (st.fill) {
                    if (bit) {
                        action = FAXACT_EOL;
                        next = (pos + 1) % 8;
                    }
                    continue;
                }
                st.bits = (st.bits << 1) | bit;
                ++st.len;
                if (set.zeroFill && st.bits == 0 && st.len >= 11) {
                    st.fill = true;
                    st.len = 0;
                    continue;
                }
                const CodeMap& codes = set.colours[static_cast<size_t>(st.colour)];
                const auto it = codes.find({st.len, st.bits});
                if (it != codes.end()) {
                    action = it->second;
                    // An invalid run code leaves the decoder at the start state of its
                    // colour at the code's last bit; no decoder relies on it.
                    next = (set.zeroFill && action == FAXACT_INVALID) ? st.colour * 8 + pos : (pos + 1) % 8;
                } else if (st.len >= kLongestCode) {
                    std::fprintf(stderr, "gen_fax3_states: code set is not a complete prefix code\n");
                    return false;
                }
            }
            if (action < 0) {
                const auto key = std::make_tuple(st.colour, st.len, st.bits, st.fill);
                auto it = numbers.find(key);
                if (it == numbers.end()) {
                    it = numbers.emplace(key, static_cast<int>(states.size())).first;
                    states.push_back({st.colour, -1, st.len, st.bits, st.fill});
                }
                action = 0;
                next = it->second;
            }
            actions[static_cast<size_t>(b)] = static_cast<uint8_t>(action);
            nexts[static_cast<size_t>(b)] = static_cast<uint8_t>(next);
        }
        out.action.push_back(actions);
        out.next.push_back(nexts);
    }
    return true;
}

CodeSet runCodeSet() {
    CodeSet set{{}, true};
    for (int colour = 0; colour < 2; ++colour) {
        const auto& table = colour == 0 ? Fax3WhiteCodes : Fax3BlackCodes;
        const int base = colour == 0 ? FAXACT_WHITE0 : FAXACT_BLACK0;
        std::vector<Code> codes;
        for (int i = 0; i < Fax3CodeCount; ++i) {
            const Fax3CodeEntry& e = table[static_cast<size_t>(i)];
            const int action = i < Fax3EOLIndex ? base + i : (i == Fax3EOLIndex ? FAXACT_EOL : FAXACT_INVALID);
            codes.push_back({e.codelen, e.code, action});
        }
        set.colours.push_back(codeMap(codes));
    }
    return set;
}

CodeSet modeCodeSet() {
    std::vector<Code> codes{
        {Fax3PassCode.codelen, Fax3PassCode.code, FAXMODE_PASS},
        {Fax3HorizCode.codelen, Fax3HorizCode.code, FAXMODE_HORIZ},
        {10, 0b0000001111, FAXMODE_UNCOMP},
        {8, 0b00000010, FAXMODE_BAD},
        {9, 0b000000110, FAXMODE_BAD},
        {10, 0b0000001110, FAXMODE_BAD},
        {7, 0b0000000, FAXMODE_EOL},
    };
    // Fax3VertCodes runs from VR3 (index 0) to VL3 (index 6).
    for (int i = 0; i < 7; ++i)
        codes.push_back({Fax3VertCodes[static_cast<size_t>(i)].codelen, Fax3VertCodes[static_cast<size_t>(i)].code,
                         FAXMODE_VR3 - i});
    return {{codeMap(codes)}, false};
}

CodeSet uncompCodeSet() {
    // k zeros followed by a 1: k = 0..4 white pixels and a black one, k = 5 five
    // white pixels, k = 6..10 k - 6 white pixels and the exit; eleven zeros are bad.
    std::vector<Code> codes;
    for (int k = 0; k <= 10; ++k) {
        const int action = k < 5 ? UNCOMP_ONES + k : (k == 5 ? UNCOMP_FIVE : UNCOMP_EXIT + (k - 6));
        codes.push_back({k + 1, 1u, action});
    }
    codes.push_back({11, 0u, UNCOMP_BAD});
    return {{codeMap(codes)}, false};
}

void writeTable(std::FILE* f, const char* name, const std::vector<std::vector<uint8_t>>& rows, int height) {
    std::fprintf(f, "\nconst uint8_t %s[%d][256] = {\n", name, height);
    for (int s = 0; s < height; ++s) {
        std::fprintf(f, "    { // state %d\n", s);
        for (int b = 0; b < 256; ++b) {
            const unsigned v = s < static_cast<int>(rows.size()) ? rows[static_cast<size_t>(s)][static_cast<size_t>(b)] : 0;
            std::fprintf(f, "%s%3u,%s", b % 16 == 0 ? "        " : " ", v, b % 16 == 15 ? "\n" : "");
        }
        std::fprintf(f, "    },\n");
    }
    std::fprintf(f, "};\n");
}

struct Job {
    const char* actionName;
    const char* nextName;
    int height;
    CodeSet set;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gen_fax3_states OUTPUT.cpp\n");
        return 2;
    }
    const Job jobs[] = {
        {"Fax3RunAction", "Fax3RunNextState", Fax3RunStates, runCodeSet()},
        {"Fax3ModeAction", "Fax3ModeNextState", Fax3ModeStates, modeCodeSet()},
        {"Fax3UncompAction", "Fax3UncompNextState", Fax3UncompStates, uncompCodeSet()},
    };
    std::vector<Tables> built;
    for (const Job& job : jobs) {
        Tables t;
        if (!generate(job.set, t))
            return 1;
        if (static_cast<int>(t.action.size()) > job.height) {
            std::fprintf(stderr, "gen_fax3_states: %s needs %zu states, the table holds %d\n", job.actionName,
                         t.action.size(), job.height);
            return 1;
        }
        built.push_back(t);
    }

    std::FILE* f = std::fopen(argv[1], "w");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(f, "// Generated by tools/gen_fax3_states.cpp from the code tables of src/tif_fax3tables.h; do not edit.\n");
    std::fprintf(f, "#include \"tif_fax3tables.h\"\n");
    for (size_t i = 0; i < built.size(); ++i) {
        writeTable(f, jobs[i].actionName, built[i].action, jobs[i].height);
        writeTable(f, jobs[i].nextName, built[i].next, jobs[i].height);
    }
    if (std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
