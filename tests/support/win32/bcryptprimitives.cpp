// ProcessPrng, the one function of bcryptprimitives.dll that the Claude Code CLI for Windows
// imports and Wine 8.0 does not have: random bytes from advapi32's RtlGenRandom.
#include <windows.h>
#include <ntsecapi.h>

#include <algorithm>

extern "C" __declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T length) {
    while (length > 0) {
        const ULONG piece = static_cast<ULONG>(std::min<SIZE_T>(length, 0x40000000));
        if (!RtlGenRandom(data, piece)) return FALSE;
        data += piece;
        length -= piece;
    }
    return TRUE;
}
