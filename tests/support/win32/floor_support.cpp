/*
 * Turns Windows access lists into text and back for tests, and gives each test a throwaway home
 * with small file helpers. The check and the setter both take the user's SID from the process
 * token, so a list applied with %U names the same user the check compares against. The access list
 * functions hand failures back as text. SetUp records four environment variables before removing
 * them, and TearDown puts them back from that record, so the two must run as a pair.
 */
#include "floor_support.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/random.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// A SID in string form is plain ASCII, such as S-1-5-18, so narrowing each wide character loses
// nothing.
std::string sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return "?";
    std::string shown;
    for (const wchar_t* c = text; *c != 0; ++c) shown += static_cast<char>(*c);
    ::LocalFree(text);
    return shown;
}

std::string current_user() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
    // TOKEN_USER is followed by a SID of varying length, so the first call passes no buffer and
    // only learns the size needed.
    DWORD size = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::string user = "?";
    if (::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        // The SID pointer leads into buffer, so it is turned into text while buffer is alive.
        user = sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    }
    ::CloseHandle(token);
    return user;
}

}  // namespace

std::string owner_only_fault(const fs::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD code = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, &dacl, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) return "no access list could be read: error " + std::to_string(code);
    // dacl points inside descriptor, so the descriptor must outlive the loop below; the holder
    // also frees it on the early returns.
    const std::unique_ptr<void, decltype(&::LocalFree)> freed(descriptor, &::LocalFree);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    (void)::GetSecurityDescriptorControl(descriptor, &control, &revision);
    // Wine keeps no access list: it turns the one given into the Unix mode, and reads back one
    // made of the mode, inherited, granting the owner and SYSTEM alike. There, owner-only is a
    // list that grants no one else.
    const bool wine = under_wine();
    std::string fault;
    if ((control & SE_DACL_PROTECTED) == 0 && !wine) fault += "the list inherits from its directory; ";
    // A null list grants everyone access, whereas a list with no entries grants nobody; the null
    // one must also be caught before AceCount is read.
    if (dacl == nullptr) return fault + "no list: everyone has access";
    if (dacl->AceCount != 1 && !wine) fault += std::to_string(dacl->AceCount) + " entries; ";
    for (WORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) return fault + "an unreadable entry";
        const auto* header = static_cast<ACE_HEADER*>(ace);
        // The cast below fits only the plain allow entry; other types are reported and passed
        // over.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            fault += "an entry of type " + std::to_string(header->AceType) + "; ";
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // SidStart is just the first DWORD of the SID, which runs on past the struct, so its
        // address serves as the SID pointer.
        const std::string who = sid_text(reinterpret_cast<PSID>(&allowed->SidStart));
        if (who != current_user() && !(wine && who == "S-1-5-18")) fault += "an entry granting " + who + "; ";
    }
    return fault;
}

std::string access_list_of(const fs::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Only the access list is asked for, so the text carries no owner or group.
    const DWORD code = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, nullptr, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) return "error " + std::to_string(code);
    wchar_t* text = nullptr;
    std::string shown = "?";
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                               &text, nullptr)) {
        shown.clear();
        for (const wchar_t* c = text; *c != 0; ++c) shown += static_cast<char>(*c);
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return shown;
}

std::string set_access_list(const fs::path& path, std::string sddl) {
    // The search starts over after each replacement and ends because a SID holds no %U:
    // "D:P(A;;FA;;;%U)" becomes "D:P(A;;FA;;;S-1-5-...)".
    for (std::size_t at; (at = sddl.find("%U")) != std::string::npos;) sddl.replace(at, 2, current_user());
    const std::wstring wide(sddl.begin(), sddl.end());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return "not a list: " + sddl;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    (void)::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    (void)::GetSecurityDescriptorControl(descriptor, &control, &revision);
    // SetNamedSecurityInfoW takes only the list, not the descriptor's control bits, so the P of
    // "D:P" has to be passed on as a flag.
    const SECURITY_INFORMATION which =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const DWORD code = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, which, nullptr,
                                               nullptr, dacl, nullptr);
    ::LocalFree(descriptor);
    return code == ERROR_SUCCESS ? "" : "error " + std::to_string(code);
}

// --- the part of TempHome the floor's tables use, without the layers above ---

void TempHome::SetUp() {
    root_ = fs::temp_directory_path() / ("mirl-test-" + platform::random_hex(8).value_or("x"));
    fs::create_directories(root_);
    // The home is only named here, not created.
    home_ = root_ / "home";
    ::_putenv_s("VESK_HOME", home_.string().c_str());
    saved_.clear();
    for (const char* name : {"LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"}) {
        const char* value = std::getenv(name);
        // The value is copied before the next line removes the variable, since getenv's pointer
        // may not survive that.
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        ::_putenv_s(name, "");  // an empty value removes it
    }
}

void TempHome::TearDown() {
    ::_putenv_s("VESK_HOME", "");
    // A variable that was unset before gets an empty value, which removes it again.
    for (const auto& [name, value] : saved_) ::_putenv_s(name.c_str(), value ? value->c_str() : "");
    std::error_code ignored;  // a failed clean-up of a temp dir must not fail the test
    fs::remove_all(root_, ignored);
}

void write_file(const fs::path& path, const std::string& content) {
    // A bare file name has no parent, and creating an empty path would fail.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace testing_support
