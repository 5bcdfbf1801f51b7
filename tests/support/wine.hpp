#pragma once
// Whether the tests run under Wine, for the cases where Wine departs from Windows: such a
// case names the departure and checks what Windows promises only where Wine allows it.

#ifdef _WIN32
#include <windows.h>
#endif

namespace testing_support {

inline bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace testing_support
