// What the installer needs from the operating system beyond POSIX files: bundle resources,
// dialogs, the running-application list, unpacking, launch services, digests and property lists.
// platform_posix.cpp supplies it on this machine; a macOS build supplies the real services.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

namespace fs = std::filesystem;

struct RunningApplication {
    std::string bundleIdentifier;  // empty when the application has none
    std::string localizedName;     // empty when unknown
};

class Platform {
public:
    virtual ~Platform() = default;

    // The bundle's resource folder with "product.json", "payload-manifest.json" and "payload.zip";
    // nullopt when the platform reports none.
    virtual std::optional<fs::path> resourceFolder() const = 0;
    virtual fs::path homeFolder() const = 0;
    virtual std::uint32_t userId() const = 0;
    virtual fs::path temporaryFolder() const = 0;

    // Makes the program an ordinary foreground application that can show alerts.
    virtual void becomeRegularApplication() {}
    // One modal alert; true exactly when the first button ("Installieren" or "OK") closed it.
    virtual bool alert(const std::string& title, const std::string& message, bool installButton) = 0;
    virtual std::vector<RunningApplication> runningApplications() const = 0;

    // Extracts a PKZip archive into an existing folder, keeping links and permissions.
    virtual void unpack(const fs::path& archive, const fs::path& folder) = 0;
    virtual std::string launchctlPath() const = 0;

    // Called before each step that changes files of an installation; tests throw here to
    // prove the rollback. Real platforms do nothing.
    virtual void faultPoint(std::string_view step) { (void)step; }
};

// The services of this machine: resources in "../Resources" beside the program as a bundle
// places them, a terminal dialog, /proc for running programs, libarchive for unpacking.
class PosixPlatform : public Platform {
public:
    PosixPlatform(fs::path programPath, std::istream& dialogIn, std::ostream& dialogOut);

    std::optional<fs::path> resourceFolder() const override;
    fs::path homeFolder() const override;
    std::uint32_t userId() const override;
    fs::path temporaryFolder() const override;
    bool alert(const std::string& title, const std::string& message, bool installButton) override;
    std::vector<RunningApplication> runningApplications() const override;
    void unpack(const fs::path& archive, const fs::path& folder) override;
    std::string launchctlPath() const override;

private:
    fs::path programPath_;
    std::istream& in_;
    std::ostream& out_;
};

// Path of the running program, for locating the resources beside it.
fs::path currentProgramPath(const char* argv0);

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    std::array<std::uint8_t, 32> finish();

private:
    void* context_;
};

// XML property list of a launch agent: "Label", "ProgramArguments" (texts), "RunAtLoad".
std::string launchAgentPropertyList(const std::string& label, const std::vector<std::string>& programArguments,
                                    bool runAtLoad);
// "ProgramArguments" of a property list (XML or binary) whose top level is a map and whose
// "ProgramArguments" is a list of texts only; nullopt for anything else.
std::optional<std::vector<std::string>> propertyListProgramArguments(const std::string& data);

}  // namespace installer
