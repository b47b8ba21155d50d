// Prints how this system converts every UTF-16 unit and every byte with code page 1252, so the
// native build can reproduce it from a table. Output is ASCII, one line per conversion:
//   W <unit> <byte>...   WideCharToMultiByte of the single unit ("-" when it gives no bytes)
//   M <byte> <unit>...   MultiByteToWideChar of the single byte ("-" when it gives no units)
//   # ...                findings on whether per-unit conversion describes whole strings
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr UINT kCodePage = 1252;
constexpr DWORD kNoFlags = 0;
constexpr LPCCH kNoDefaultChar = nullptr;
constexpr LPBOOL kNoUsedDefault = nullptr;

std::string to_bytes(const wchar_t* units, int count) {
    if (count == 0) return {};
    const int size = WideCharToMultiByte(kCodePage, kNoFlags, units, count, nullptr, 0,
                                         kNoDefaultChar, kNoUsedDefault);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    const int written = WideCharToMultiByte(kCodePage, kNoFlags, units, count, out.data(), size,
                                            kNoDefaultChar, kNoUsedDefault);
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

std::wstring to_units(const char* bytes, int count) {
    if (count == 0) return {};
    const int size = MultiByteToWideChar(kCodePage, kNoFlags, bytes, count, nullptr, 0);
    if (size <= 0) return {};
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    const int written = MultiByteToWideChar(kCodePage, kNoFlags, bytes, count, out.data(), size);
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

void print_bytes(const std::string& bytes) {
    if (bytes.empty()) std::printf(" -");
    for (unsigned char b : bytes) std::printf(" %02X", b);
    std::printf("\n");
}

void print_units(const std::wstring& units) {
    if (units.empty()) std::printf(" -");
    for (wchar_t u : units) std::printf(" %04X", static_cast<unsigned>(u));
    std::printf("\n");
}

// A pair might convert to one best-fit byte rather than two, which would make a per-unit table
// wrong for text outside the BMP.
void check_surrogate_pairs() {
    const wchar_t pairs[][2] = {{0xD83D, 0xDE00}, {0xD800, 0xDC00}, {0xDBFF, 0xDFFF}};
    for (const auto& pair : pairs) {
        const std::string whole = to_bytes(pair, 2);
        const std::string split = to_bytes(&pair[0], 1) + to_bytes(&pair[1], 1);
        std::printf("# pair %04X %04X gives %zu byte(s):", static_cast<unsigned>(pair[0]),
                    static_cast<unsigned>(pair[1]), whole.size());
        for (unsigned char b : whole) std::printf(" %02X", b);
        std::printf(" (%s the per-unit result)\n", whole == split ? "equals" : "differs from");
    }
}

// Random strings draw from the whole unit range, surrogates and all, plus a pool of units near
// the interesting ones, so neighbours that might combine (pairs, base + combining mark) occur.
void check_concatenation(const std::vector<std::string>& per_unit,
                         const std::vector<std::wstring>& per_byte) {
    std::mt19937 rng(1252);
    std::uniform_int_distribution<unsigned> any_unit(0, 0xFFFF);
    std::uniform_int_distribution<unsigned> any_byte(0, 0xFF);
    std::uniform_int_distribution<int> length(1, 24);
    std::uniform_int_distribution<int> pick(0, 3);
    const wchar_t pool[] = {0x0041, 0x0045, 0x0061, 0x0300, 0x0301, 0x0308, 0x030A, 0x0327,
                            0xD83D, 0xDE00, 0xD800, 0xDFFF, 0x20AC, 0x00C4, 0x0100, 0xFF21};
    std::uniform_int_distribution<std::size_t> from_pool(0, std::size(pool) - 1);

    constexpr int kStrings = 5000;
    int wide_mismatches = 0;
    for (int i = 0; i < kStrings; ++i) {
        std::wstring text;
        std::string expected;
        for (int n = length(rng); n > 0; --n) {
            const wchar_t u = pick(rng) == 0 ? pool[from_pool(rng)]
                                             : static_cast<wchar_t>(any_unit(rng));
            text += u;
            expected += per_unit[u];
        }
        if (to_bytes(text.data(), static_cast<int>(text.size())) != expected) {
            if (++wide_mismatches <= 10) {
                std::printf("# wide mismatch:");
                for (wchar_t u : text) std::printf(" %04X", static_cast<unsigned>(u));
                std::printf("\n");
            }
        }
    }
    std::printf("# wide strings: %d random, %d differ from the per-unit concatenation\n",
                kStrings, wide_mismatches);

    int narrow_mismatches = 0;
    for (int i = 0; i < kStrings; ++i) {
        std::string text;
        std::wstring expected;
        for (int n = length(rng); n > 0; --n) {
            const unsigned char b = static_cast<unsigned char>(any_byte(rng));
            text += static_cast<char>(b);
            expected += per_byte[b];
        }
        if (to_units(text.data(), static_cast<int>(text.size())) != expected) ++narrow_mismatches;
    }
    std::printf("# byte strings: %d random, %d differ from the per-byte concatenation\n",
                kStrings, narrow_mismatches);
}

}  // namespace

int main() {
    // Text mode would turn every line end into CR LF.
    _setmode(_fileno(stdout), _O_BINARY);

    std::vector<std::string> per_unit(0x10000);
    int not_one_byte = 0;
    for (unsigned u = 0; u <= 0xFFFF; ++u) {
        const wchar_t unit = static_cast<wchar_t>(u);
        per_unit[u] = to_bytes(&unit, 1);
        if (per_unit[u].size() != 1) ++not_one_byte;
        std::printf("W %04X", u);
        print_bytes(per_unit[u]);
    }

    std::vector<std::wstring> per_byte(0x100);
    int not_one_unit = 0;
    for (unsigned b = 0; b <= 0xFF; ++b) {
        const char byte = static_cast<char>(b);
        per_byte[b] = to_units(&byte, 1);
        if (per_byte[b].size() != 1) ++not_one_unit;
        std::printf("M %02X", b);
        print_units(per_byte[b]);
    }

    std::printf("# units not giving exactly one byte: %d\n", not_one_byte);
    std::printf("# bytes not giving exactly one unit: %d\n", not_one_unit);
    check_surrogate_pairs();
    check_concatenation(per_unit, per_byte);
    return 0;
}
