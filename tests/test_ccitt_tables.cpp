// The constant tables of the CCITT codecs: the run code tables, the mode
// codes, the span tables, and the generated decoder state tables.
#include "tif_fax3tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Spells a code as text, highest bit first and with its leading zeros, so that prefixes can be
// compared as strings: code 7 with codelen 6 gives "000111". Bits above codelen would be dropped
// silently, which is why the prefix test checks the range of the code as well.
std::string codeBits(const Fax3CodeEntry& e) {
    std::string s;
    for (int i = e.codelen - 1; i >= 0; --i)
        s += ((e.code >> i) & 1) ? '1' : '0';
    return s;
}

// Zero selects white and any other value black, the same numbering that walk's callers multiply by
// 8 to find a run-table start state.
const std::array<Fax3CodeEntry, Fax3CodeCount>& codesOf(int colour) {
    return colour == 0 ? Fax3WhiteCodes : Fax3BlackCodes;
}

// ---- Code tables -------------------------------------------------------------

TEST(CcittCodeTables, EachColourIsACompletePrefixCode) {
    for (int colour = 0; colour < 2; ++colour) {
        SCOPED_TRACE(colour == 0 ? "white" : "black");
        // Both properties are needed: the sum shows that no bit pattern is left without a code,
        // and the pair loop that none has two. The entries that are not runs (index 104 and up)
        // are part of the sum.
        const auto& codes = codesOf(colour);
        uint32_t kraft = 0; // sum of 2^(13 - codelen): exactly 2^13 for a complete code
        for (const Fax3CodeEntry& e : codes) {
            // These are fatal checks because the shifts below depend on them: a codelen above 13
            // would make the shift count 13 - codelen negative.
            ASSERT_GE(e.codelen, 1);
            ASSERT_LE(e.codelen, 13);
            ASSERT_LT(e.code, 1u << e.codelen);
            // A code of length n takes up 2^(13 - n) of the 8192 patterns of 13 bits; a 6-bit
            // code, for example, accounts for 128 of them.
            kraft += 1u << (13 - e.codelen);
        }
        EXPECT_EQ(kraft, 1u << 13);
        for (size_t i = 0; i < codes.size(); ++i)
            for (size_t j = 0; j < codes.size(); ++j)
                if (i != j) {
                    // Searching with rfind from position 0 can only match at the very start, so
                    // the result is 0 for a prefix and npos otherwise. Two equal codes fail here
                    // too.
                    EXPECT_NE(codeBits(codes[j]).rfind(codeBits(codes[i]), 0), 0u)
                        << "code " << i << " is a prefix of code " << j;
                }
    }
}

TEST(CcittCodeTables, KnownCodesAndRunLengths) {
    struct Case {
        int colour, index;
        const char* bits;
        int runlen;
    };
    // The index follows from the run length: 0 to 63 are the runs of that length, and 63 + r / 64
    // is the make-up code for r pixels, so 384 is at 63 + 6 = 69 and 2560 at 103. From 104 on the
    // entries stand for no run and have a negative runlen: -3 for the end-of-line code, -1 for
    // patterns that are no valid code.
    const Case cases[] = {
        {0, 0, "00110101", 0},         {1, 0, "0000110111", 0},     {0, 1, "000111", 1},
        {1, 1, "010", 1},              {1, 2, "11", 2},             {1, 3, "10", 3},
        {0, 63, "00110100", 63},       {1, 63, "000001100111", 63}, {0, 64, "11011", 64},
        {1, 64, "0000001111", 64},     {0, 69, "00110111", 384},    {0, 89, "011000", 1664},
        {0, 90, "010011011", 1728},    {1, 90, "0000001100101", 1728},
        {0, 91, "00000001000", 1792},  {1, 91, "00000001000", 1792}, {0, 103, "000000011111", 2560},
        {1, 103, "000000011111", 2560}, {0, 104, "000000000001", -3}, {1, 104, "000000000001", -3},
        {0, 105, "000000001", -1},     {1, 106, "0000000001", -1},  {0, 107, "00000000001", -1},
        {1, 108, "000000000000", -1},
    };
    for (const Case& c : cases) {
        const Fax3CodeEntry& e = codesOf(c.colour)[static_cast<size_t>(c.index)];
        EXPECT_EQ(codeBits(e), c.bits) << c.colour << "/" << c.index;
        EXPECT_EQ(e.runlen, c.runlen) << c.colour << "/" << c.index;
    }
    // The encoder relies on the position of every make-up code.
    for (int r = 64; r <= 2623; ++r)
        EXPECT_EQ(Fax3WhiteCodes[static_cast<size_t>(63 + r / 64)].runlen, 64 * (r / 64));
}

TEST(CcittCodeTables, TwoDimensionalModeCodes) {
    EXPECT_EQ(codeBits(Fax3HorizCode), "001");
    EXPECT_EQ(codeBits(Fax3PassCode), "0001");
    // Index i stands for b1 - a1 = i - 3, so the middle entry, index 3, is the one-bit code for no
    // displacement. The two halves are not interchangeable: index 0 ends in 1 and index 6 in 0,
    // and the order must agree with the index an encoder computes.
    const char* vertical[7] = {"0000011", "000011", "011", "1", "010", "000010", "0000010"}; // b1 - a1 = -3 .. 3
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(codeBits(Fax3VertCodes[i]), vertical[i]) << "b1 - a1 = " << int(i) - 3;
}

TEST(CcittCodeTables, SpanTablesCountLeadingBits) {
    // Counting starts at the high bit and stops at the first bit of the other value. One of the
    // two counts is therefore zero for each byte: 0x35 is 00110101, with two leading zeros and no
    // leading ones.
    const struct {
        uint8_t byte, zeros, ones;
    } cases[] = {{0x00, 8, 0}, {0x01, 7, 0}, {0x35, 2, 0}, {0x80, 0, 1}, {0xFF, 0, 8},
                 {0xFE, 0, 7}, {0xC0, 0, 2}, {0x7F, 1, 0}, {0x10, 3, 0}, {0xEF, 0, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(Fax3ZeroRuns[c.byte], c.zeros) << int(c.byte);
        EXPECT_EQ(Fax3OneRuns[c.byte], c.ones) << int(c.byte);
    }
}

// ---- Decoder state tables ------------------------------------------------------

struct Pair {
    const char* name;
    // Indexed by state, then by the whole input byte. Zero means that the byte ended without
    // completing a code; any other value is the result of a completed or rejected code.
    const uint8_t (*action)[256];
    // With action 0 this is the continuation state that remembers the bits read so far; otherwise
    // it tells at which bit of the input to go on.
    const uint8_t (*next)[256];
    // Number of rows in both tables, and the bound for the scan in usedStates.
    int height;
};
const Pair kRun{"run", Fax3RunAction, Fax3RunNextState, Fax3RunStates};
const Pair kMode{"mode", Fax3ModeAction, Fax3ModeNextState, Fax3ModeStates};
const Pair kUncomp{"uncompressed", Fax3UncompAction, Fax3UncompNextState, Fax3UncompStates};

// Rows up to the last one holding anything.
int usedStates(const Pair& p) {
    // A row of zeros in both tables counts as empty. No real entry looks like that, since action 0
    // has to lead to a continuation state and those start at 8 or 16, not at 0.
    int used = 0;
    for (int s = 0; s < p.height; ++s)
        for (int b = 0; b < 256; ++b)
            if (p.action[s][b] != 0 || p.next[s][b] != 0)
                used = s + 1;
    return used;
}

TEST(CcittStateTables, StateCounts) {
    EXPECT_EQ(usedStates(kRun), 230);
    EXPECT_EQ(usedStates(kMode), 20);
    EXPECT_EQ(usedStates(kUncomp), 18);
    // Every continuation state is reached, and none beyond the used ones.
    for (const Pair* p : {&kRun, &kMode, &kUncomp}) {
        SCOPED_TRACE(p->name);
        const int used = usedStates(*p);
        // States below this are start states, one for each bit position in a byte: 8 for each of
        // the two colours in the run table, and 8 in the other two tables.
        const int first = p == &kRun ? 16 : 8;
        std::vector<bool> reached(static_cast<size_t>(used), false);
        for (int s = 0; s < used; ++s)
            for (int b = 0; b < 256; ++b)
                if (p->action[s][b] == 0) {
                    // Has to be fatal, because the value is used as an index into `reached` just
                    // below.
                    ASSERT_GE(p->next[s][b], first);
                    ASSERT_LT(p->next[s][b], used);
                    reached[p->next[s][b]] = true;
                }
        // Start states are left out, as they are entered at the beginning of a code and not
        // through an unfinished one.
        for (int s = first; s < used; ++s)
            EXPECT_TRUE(reached[static_cast<size_t>(s)]) << "state " << s;
    }
}

TEST(CcittStateTables, CharacteristicEntries) {
    struct Entry {
        const Pair* pair;
        int state, firstByte, lastByte, action, next;
    };
    // Run actions are 2 + index for white and 106 + index for black. State 0 with 0x80 sees white
    // 3 (1000), giving action 5 and bit position 4 for the next code. State 17 is what 0x01 leaves
    // behind; a following 0x00 completes 00000001000, white index 91, so the action is 93 and
    // three bits of the second byte are used.
    const Entry entries[] = {
        {&kRun, 0, 0x35, 0x35, 2, 0},       {&kRun, 0, 0x80, 0x80, 5, 4},     {&kRun, 4, 0x07, 0x07, 4, 0},
        {&kRun, 0, 0x00, 0x00, 0, 16},      {&kRun, 0, 0x01, 0x01, 0, 17},    {&kRun, 0, 0x4C, 0x4C, 0, 18},
        {&kRun, 17, 0x00, 0x00, 93, 3},     {&kRun, 8, 0xC0, 0xC0, 108, 2},   {&kRun, 8, 0x80, 0x80, 109, 2},
        {&kRun, 8, 0x40, 0x40, 107, 3},     {&kRun, 16, 0x10, 0x10, 210, 4},  {&kRun, 16, 0x80, 0x80, 1, 0},
        {&kRun, 16, 0x00, 0x00, 0, 137},    {&kRun, 137, 0x00, 0x00, 0, 137}, {&kRun, 137, 0x80, 0x80, 210, 1},
        {&kRun, 137, 0x01, 0x01, 210, 0},   {&kMode, 0, 0x80, 0xFF, 6, 1},    {&kMode, 0, 0x20, 0x3F, 2, 3},
        {&kMode, 0, 0x10, 0x1F, 1, 4},      {&kMode, 0, 0x00, 0x01, 12, 7},   {&kMode, 0, 0x02, 0x02, 11, 0},
        {&kMode, 0, 0x03, 0x03, 0, 8},      {&kMode, 8, 0xC0, 0xFF, 10, 2},   {&kUncomp, 0, 0x80, 0xFF, 2, 1},
        {&kUncomp, 0, 0x02, 0x03, 8, 7},    {&kUncomp, 0, 0x01, 0x01, 9, 0},  {&kUncomp, 0, 0x00, 0x00, 0, 8},
        {&kUncomp, 8, 0x00, 0x1F, 14, 3},
    };
    for (const Entry& e : entries)
        for (int b = e.firstByte; b <= e.lastByte; ++b) {
            EXPECT_EQ(e.pair->action[e.state][b], e.action) << e.pair->name << " (" << e.state << ", " << b << ")";
            EXPECT_EQ(e.pair->next[e.state][b], e.next) << e.pair->name << " (" << e.state << ", " << b << ")";
        }
    // 0x00 0x00 0x01 from state 0: more (16), more (137), then EOL ending the byte.
    EXPECT_EQ(Fax3RunAction[0][0x00], 0);
    EXPECT_EQ(Fax3RunAction[Fax3RunNextState[0][0x00]][0x00], 0);
    const int fill = Fax3RunNextState[Fax3RunNextState[0][0x00]][0x00];
    // Zero bytes lead from this state back to itself, so fill of any length needs no further
    // states.
    EXPECT_EQ(fill, 137);
    EXPECT_EQ(Fax3RunAction[fill][0x01], FAXACT_EOL);
    EXPECT_EQ(Fax3RunNextState[fill][0x01], 0);
}

// The colour a run-table state decodes: its start states, and the continuation
// states in the numbering ranges 16-108, 137-150 (white) and 109-136, 151-229.
bool whiteState(int s) { return s < 8 || (s >= 16 && s <= 108) || (s >= 137 && s <= 150); }

TEST(CcittStateTables, EveryRunEntryHasAMeaningOfItsColour) {
    for (int s = 0; s < Fax3RunStates; ++s)
        for (int b = 0; b < 256; ++b) {
            const int action = Fax3RunAction[s][b];
            const int next = Fax3RunNextState[s][b];
            SCOPED_TRACE(testing::Message() << "(" << s << ", " << b << ") -> " << action << ", " << next);
            if (action == FAXACT_MORE) {
                EXPECT_EQ(whiteState(next), whiteState(s)); // a prefix keeps its colour
            } else if (action == FAXACT_INVALID) {
                // After an invalid pattern the next state is a full start state, 0 to 7 for white
                // and 8 to 15 for black, so the colour is kept.
                EXPECT_LT(next, 16);
                EXPECT_EQ(next < 8, whiteState(s));
            } else {
                ASSERT_LE(action, FAXACT_EOL);
                // After a run or an end of line only the bit position is given. The colour of what
                // follows is not in the table; the caller has to add 8 for black.
                EXPECT_LT(next, 8);
                // Both colours share one end-of-line action, so it says nothing about the colour
                // of the state.
                if (action != FAXACT_EOL) {
                    EXPECT_EQ(action < FAXACT_BLACK0, whiteState(s));
                }
            }
        }
    // The first continuation states found from each colour's start states.
    for (int s = 0; s < 16; ++s)
        for (int b = 0; b < 256; ++b)
            if (Fax3RunAction[s][b] == FAXACT_MORE) {
                const int next = Fax3RunNextState[s][b];
                EXPECT_TRUE(s < 8 ? next >= 16 && next <= 108 : next >= 109 && next <= 136) << s << " " << b;
            }
    EXPECT_EQ(Fax3RunNextState[151][0x00], 151); // the black zero-fill state
    EXPECT_EQ(Fax3RunAction[151][0x01], FAXACT_EOL);
}

// Feeds `code`, starting at bit `start` of the first byte and followed by
// `tail` bits, through a table pair; returns (action, next state, bytes used).
struct Walk {
    int action, next, bytes;
};
Walk walk(const Pair& p, int startState, int start, const std::string& code, char tail) {
    // The bits before `start` belong to an earlier code and must not influence the result. They
    // are ones, so a start state that looked at them would not see the zeros that most codes begin
    // with.
    std::string bits(static_cast<size_t>(start), '1');
    bits += code;
    // Adds at least 24 tail bits and fills up the last byte. With start 3 and an 8-bit code, 11
    // bits grow to 35 and then to 40, five bytes.
    while (bits.size() % 8 != 0 || bits.size() < 24 + static_cast<size_t>(start) + code.size())
        bits += tail;
    std::vector<int> bytes;
    for (size_t i = 0; i < bits.size(); i += 8)
        bytes.push_back(std::stoi(bits.substr(i, 8), nullptr, 2));
    int state = startState;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int a = p.action[state][bytes[i]];
        const int n = p.next[state][bytes[i]];
        if (a != 0)
            return {a, n, static_cast<int>(i) + 1};
        state = n;
    }
    // The input ran out before any action; the state is the continuation reached so far.
    return {0, state, static_cast<int>(bytes.size())};
}

// Every code decodes to its action from every start position, whatever follows.
TEST(CcittStateTables, EveryCodeDecodesFromEveryPosition) {
    struct Code {
        const Pair* pair;
        int colour;
        std::string bits;
        int action;
    };
    std::vector<Code> codes;
    for (int colour = 0; colour < 2; ++colour) {
        const auto& table = codesOf(colour);
        for (int i = 0; i < Fax3EOLIndex; ++i)
            codes.push_back({&kRun, colour, codeBits(table[static_cast<size_t>(i)]),
                             (colour ? FAXACT_BLACK0 : FAXACT_WHITE0) + i});
        for (const char* invalid : {"000000001", "0000000001", "00000000001"})
            codes.push_back({&kRun, colour, invalid, FAXACT_INVALID});
        for (size_t zeros : {11, 12, 19, 40}) // an EOL after any amount of fill
            codes.push_back({&kRun, colour, std::string(zeros, '0') + "1", FAXACT_EOL});
    }
    // The three FAXMODE_BAD patterns cover every way in which 0000001 can go on other than with
    // 111, so an error is reported at the first bit that rules out the one valid extension.
    // Together the fourteen patterns leave no input undefined.
    const std::pair<const char*, int> modes[] = {
        {"0001", FAXMODE_PASS},     {"001", FAXMODE_HORIZ},      {"0000010", FAXMODE_VL3},
        {"000010", FAXMODE_VL2},    {"010", FAXMODE_VL1},        {"1", FAXMODE_V0},
        {"011", FAXMODE_VR1},       {"000011", FAXMODE_VR2},     {"0000011", FAXMODE_VR3},
        {"0000001111", FAXMODE_UNCOMP}, {"00000010", FAXMODE_BAD}, {"000000110", FAXMODE_BAD},
        {"0000001110", FAXMODE_BAD}, {"0000000", FAXMODE_EOL},
    };
    for (const auto& [bits, action] : modes)
        codes.push_back({&kMode, 0, bits, action});
    // For n zeros followed by a one the action is n + 2, with n from 0 to 10. Eleven zeros are
    // decided without waiting for another bit and have an action of their own.
    const std::pair<const char*, int> uncompressed[] = {
        {"1", 2},          {"01", 3},          {"001", 4},          {"0001", 5},
        {"00001", 6},      {"000001", 7},      {"0000001", 8},      {"00000001", 9},
        {"000000001", 10}, {"0000000001", 11}, {"00000000001", 12}, {"00000000000", 14},
    };
    for (const auto& [bits, action] : uncompressed)
        codes.push_back({&kUncomp, 0, bits, action});

    // A table entry covers a whole byte, including bits after the code. Trying both tails at all
    // eight positions shows that those bits do not change the result.
    for (const Code& c : codes)
        for (int start = 0; start < 8; ++start)
            for (char tail : {'0', '1'}) {
                if (c.pair == &kRun && c.action == FAXACT_INVALID && tail == '0')
                    continue; // followed by zeros an invalid prefix is fill, not a code
                SCOPED_TRACE(testing::Message() << c.pair->name << " colour " << c.colour << " code " << c.bits
                                                << " at " << start << " tail " << tail);
                const Walk w = walk(*c.pair, c.colour * 8 + start, start, c.bits, tail);
                const int end = start + static_cast<int>(c.bits.size()); // first bit after the code
                EXPECT_EQ(w.action, c.action);
                // The byte holding the code's last bit counts as used, even if bits remain in it.
                // A 6-bit code at position 5 ends before bit 11, so two bytes are used and
                // decoding goes on at bit 3 of the second.
                EXPECT_EQ(w.bytes, (end - 1) / 8 + 1);
                if (c.action == FAXACT_INVALID && c.pair == &kRun) {
                    // An invalid pattern resumes on its last bit, the 1, and not after it: black
                    // 000000001 from position 0 has end 9 and gives state 8 + 0.
                    EXPECT_EQ(w.next, c.colour * 8 + (end - 1) % 8);
                } else {
                    // A code that ends with its byte gives 0, meaning the first bit of the
                    // following byte.
                    EXPECT_EQ(w.next, end % 8);
                }
            }
}

} // namespace
