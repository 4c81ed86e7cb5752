// Payload verification against tampered payloads, manifests and archives.
#include "installer_fixtures.hpp"

#include <functional>

namespace installer::testing {
namespace {

// Checks that verifyPayload accepts intact payloads and refuses altered ones, and that the
// decoders reject malformed descriptions. Each table case starts from the same matching items,
// manifest and product, changes some of them, and then goes through a real zip file and a
// TestPlatform that unpacks it. A null message means the payload must pass; otherwise the exact
// error text is expected. The remaining tests cover writing through a link, kept modes, and the
// JSON decoding of manifest and product.
struct Tampered {
    const char* name;
    std::function<void(std::vector<Item>&, json&, json&)> change;  // items, manifest, product
    const char* message;  // nullptr: passes
};

// Touches only the items. The manifest was derived before the change ran, so such a file is in the
// archive but not listed.
void addFile(std::vector<Item>& items, const std::string& path, const std::string& data = "extra\n") {
    items.push_back({path, Item::File, data, 0644});
}

TEST(InstallerVerify, TamperedPayloads) {
    const std::string catalog = "Lumivane/Runtime/resolve/lumivane_ui_catalog.json";
    const Tampered cases[] = {
        {"intact", [](auto&, auto&, auto&) {}, nullptr},
        {"extra file",
         [](auto& items, auto&, auto&) { addFile(items, "Lumivane/Runtime/extra.txt"); },
         "Die Paketprüfung ist fehlgeschlagen: Runtime/extra.txt"},
        {"missing file",
         [](auto&, auto& manifest, auto&) {
             // Listed with a valid digest and size, but no such file is in the archive, so only
             // its absence can be the reason for the refusal.
             manifest["files"]["Runtime/gone.txt"] = {{"sha256", sha256Of("x")}, {"size", 1}};
         },
         "Das Paket ist unvollständig."},
        {"one changed byte at equal size",
         [&](auto& items, auto&, auto&) {
             // Picks a letter that differs from the present one, so the content surely changes.
             // The size stays equal, which leaves the digest as the only sign.
             for (auto& item : items)
                 if (item.path == catalog) item.data[2] = item.data[2] == 'd' ? 'e' : 'd';
         },
         "Die Paketprüfung ist fehlgeschlagen: Runtime/resolve/lumivane_ui_catalog.json"},
        {"other size",
         [&](auto& items, auto&, auto&) {
             for (auto& item : items)
                 if (item.path == catalog) item.data += " ";
         },
         "Die Paketprüfung ist fehlgeschlagen: Runtime/resolve/lumivane_ui_catalog.json"},
        {"upper-case archive digest",
         [](auto&, auto&, auto& product) { product["payloadSHA256"] = "upper-case"; },
         "Das Installationspaket ist beschädigt. Bitte erneut vollständig entpacken."},
        {"upper-case file digest in the manifest",
         [&](auto&, auto& manifest, auto&) {
             // The digest still stands for the same bytes; the case pins down that manifest
             // digests are accepted in lower case only.
             std::string digest = manifest["files"]["Runtime/resolve/lumivane_ui_catalog.json"]["sha256"];
             // toupper is undefined for negative values, which a plain char can hold, hence the
             // cast to unsigned char.
             for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             manifest["files"]["Runtime/resolve/lumivane_ui_catalog.json"]["sha256"] = digest;
         },
         "Die Paketprüfung ist fehlgeschlagen: Runtime/resolve/lumivane_ui_catalog.json"},
        {"Finder files are ignored",
         [](auto& items, auto&, auto&) {
             // Neither file is listed, yet the payload must pass, both at the payload's top and
             // deeper down.
             addFile(items, "Lumivane/.DS_Store");
             addFile(items, "Lumivane/Runtime/resolve/._Lumivane_DeepSeek.py");
         },
         nullptr},
        {"content of an ignored folder is still checked",
         [](auto& items, auto&, auto&) { addFile(items, "Lumivane/Runtime/._cache/inner.txt"); },
         "Die Paketprüfung ist fehlgeschlagen: Runtime/._cache/inner.txt"},
        {"empty folder",
         [](auto& items, auto&, auto&) { items.push_back({"Lumivane/Runtime/empty", Item::Folder, "", 0755}); },
         nullptr},
        {"sibling link listed with a leading dot-slash",
         [](auto&, auto& manifest, auto&) {
             // Both texts lead to the same file, but the archive's link says "libstandin.1.dylib"
             // without the "./". The listed text has to match exactly.
             manifest["symlinks"]["Runtime/runtime/lib/libstandin.dylib"] = "./libstandin.1.dylib";
         },
         "Ungültige Dateiverknüpfung im Paket."},
        {"link to a system folder, even when listed",
         [](auto& items, auto& manifest, auto&) {
             // Link and manifest agree here, so the refusal must come from the target itself and
             // not from a mismatch.
             items.push_back({"Lumivane/Runtime/etc", Item::Link, "/etc", 0});
             manifest["symlinks"]["Runtime/etc"] = "/etc";
         },
         "Ungültige Dateiverknüpfung im Paket."},
        {"link climbing out, even when listed",
         [](auto& items, auto& manifest, auto&) {
             // Seen from Lumivane/Runtime, the first ".." is Lumivane, the second the working
             // folder and the third its parent, so the link leaves the unpacked tree.
             items.push_back({"Lumivane/Runtime/up", Item::Link, "../../..", 0});
             manifest["symlinks"]["Runtime/up"] = "../../..";
         },
         "Ungültige Dateiverknüpfung im Paket."},
        {"unlisted link",
         [](auto& items, auto&, auto&) { items.push_back({"Lumivane/Runtime/alias", Item::Link, "resolve", 0}); },
         "Ungültige Dateiverknüpfung im Paket."},
        {"listed link missing",
         [](auto&, auto& manifest, auto&) { manifest["symlinks"]["Runtime/none"] = "resolve"; },
         "Das Paket ist unvollständig."},
        {"payload root missing",
         [](auto&, auto&, auto& product) { product["payloadRoot"] = "Elsewhere"; },
         "Paketinhalt fehlt."},
        {"absolute archive entry",
         [](auto& items, auto&, auto&) { addFile(items, (testRoot() / "escaped-absolute").string()); },
         "Ungültiger Paketpfad."},
        {"archive entry with ..",
         [](auto& items, auto&, auto&) { addFile(items, "Lumivane/../../escaped-dotdot"); },
         "Ungültiger Paketpfad."},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path resources = freshFolder("verify-resources");
        std::vector<Item> items = lumivanePayload();
        // Derived before the change, so whatever a case adds to the items stays unlisted unless it
        // edits the manifest too.
        json manifest = manifestFor(items, "Lumivane");
        json product = productJson("lumivane", "Lumivane", "");
        c.change(items, manifest, product);
        writeZip(items, resources / "payload.zip");
        writeText(resources / "payload-manifest.json", manifest.dump(2));
        // Taken from the archive as changed, so the digest check passes and the case reaches the
        // check it is about.
        std::string digest = sha256(resources / "payload.zip");
        if (product["payloadSHA256"] == "upper-case")
            for (auto& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // An empty digest is filled with the real one, and "upper-case" with the real one in
        // capitals. Any other text set by a case would be kept.
        if (product["payloadSHA256"] == "" || product["payloadSHA256"] == "upper-case") product["payloadSHA256"] = digest;
        const Product decoded = decodeProduct(product.dump(), "product.json");

        TestPlatform platform(resources);
        // Only the parent exists; verifyPayload has to make the last folder itself.
        const fs::path working = freshFolder("verify-work") / "halvern-installer-X";
        if (c.message == nullptr) {
            EXPECT_EQ(verifyPayload(decoded, working, platform), working / decoded.payloadRoot);
            // A missing folder would give 0xFFFF, so this also shows that the folder was created.
            EXPECT_EQ(permissions(working), 0700u);
        } else {
            EXPECT_THROW_MESSAGE(verifyPayload(decoded, working, platform), InstallError, c.message);
        }
    }
    // An error alone does not prove that nothing was written before it. The target lies inside the
    // test root, so even a failing check leaves nothing elsewhere.
    EXPECT_FALSE(fs::exists(testRoot() / "escaped-absolute"));
    EXPECT_FALSE(fs::exists(testRoot() / "work" / "escaped-dotdot"));
    EXPECT_FALSE(fs::exists(testRoot() / "escaped-dotdot"));
}

TEST(InstallerVerify, ArchiveCannotWriteThroughItsOwnLink) {
    const fs::path outside = freshFolder("outside");
    const fs::path resources = freshFolder("verify-resources");
    std::vector<Item> items = lumivanePayload();
    // The link comes before the file, so unpacking in order would meet a ready link to `outside`.
    // writeResources lists both in the manifest, so neither is refused for being unlisted. Which
    // stage throws is left open; what counts is that nothing lands in `outside`.
    items.push_back({"Lumivane/door", Item::Link, outside.string(), 0});
    items.push_back({"Lumivane/door/planted.txt", Item::File, "planted\n", 0644});
    const Product product = writeResources(resources, "lumivane", "Lumivane", items);
    TestPlatform platform(resources);
    EXPECT_ANY_THROW(verifyPayload(product, freshFolder("verify-work") / "w", platform));
    EXPECT_FALSE(fs::exists(outside / "planted.txt"));
}

TEST(InstallerVerify, UnpackKeepsModesAndLinks) {
    const fs::path resources = freshFolder("verify-resources");
    const Product product = writeResources(resources, "lumivane", "Lumivane", lumivanePayload());
    TestPlatform platform(resources);
    const fs::path root = verifyPayload(product, freshFolder("verify-work") / "w", platform);
    // The expected modes are those given in lumivanePayload. The engine must stay executable, and
    // reading the link shows that it was not replaced by a copy of the library.
    EXPECT_EQ(permissions(root / "Runtime/runtime/lumivane-engine"), 0755u);
    EXPECT_EQ(permissions(root / "Runtime/resolve/Lumivane_DeepSeek.py"), 0644u);
    EXPECT_EQ(fs::read_symlink(root / "Runtime/runtime/lib/libstandin.dylib"), "libstandin.1.dylib");
}

TEST(InstallerVerify, ManifestDecodingFailuresAreThePlatformsErrors) {
    const struct {
        const char* name;
        const char* manifest;
    } cases[] = {
        {"no symlinks member", R"({"files": {}})"},
        {"no files member", R"({"symlinks": {}})"},
        {"size as text", R"({"files": {"a": {"sha256": "00", "size": "1"}}, "symlinks": {}})"},
        {"negative size", R"({"files": {"a": {"sha256": "00", "size": -1}}, "symlinks": {}})"},
        {"not JSON", R"({"files": )"},
        {"a list", R"([])"},
    };
    // Syntax faults, wrong types and missing members must all surface as PlatformError, not as the
    // JSON library's own exceptions.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(decodeManifest(c.manifest, "payload-manifest.json"), PlatformError);
    }
    // Empty members and unknown extra ones are accepted. In the check after this one the parser
    // stops at the brace behind "tru", the 25th character of the line, which gives the column in
    // the message.
    EXPECT_NO_THROW(decodeManifest(R"({"files": {}, "symlinks": {}, "extra": 1})", "payload-manifest.json"));
    // A syntax fault names its place, never the text the parser read.
    EXPECT_THROW_MESSAGE(decodeManifest(R"({"files": {"geheim": tru}})", "payload-manifest.json"), PlatformError,
                         "Die Daten von payload-manifest.json sind kein gültiges JSON: Fehler in Zeile 1, Spalte 25.");

    // Also when the payload holds no links at all, a manifest without "symlinks" fails.
    const fs::path resources = freshFolder("verify-resources");
    std::vector<Item> items = {{"P/only.txt", Item::File, "x", 0644}};
    json manifest = manifestFor(items, "P");
    // manifestFor put an empty "symlinks" object there. Archive and digest are correct, so the
    // missing member is the only thing that can fail, and the error leaves verifyPayload as
    // PlatformError.
    manifest.erase("symlinks");
    writeZip(items, resources / "payload.zip");
    writeText(resources / "payload-manifest.json", manifest.dump());
    json product = productJson("lumivane", "P", sha256(resources / "payload.zip"));
    TestPlatform platform(resources);
    EXPECT_THROW(verifyPayload(decodeProduct(product.dump(), "product.json"), freshFolder("w") / "w", platform),
                 PlatformError);
}

TEST(InstallerVerify, ProductDescriptionNeedsAllSixTexts) {
    // Decoding does not look at an archive, so 64 letters will do as a digest.
    const json complete = productJson("lumivane", "Lumivane", std::string(64, 'a'));
    EXPECT_EQ(decodeProduct(complete.dump(), "product.json").payloadRoot, "Lumivane");
    for (const char* key : {"id", "name", "version", "payloadRoot", "payloadSHA256", "message"}) {
        SCOPED_TRACE(key);
        // Both variants start from a fresh copy, so just one member is wrong at a time.
        json missing = complete;
        missing.erase(key);
        EXPECT_THROW(decodeProduct(missing.dump(), "product.json"), PlatformError);
        json number = complete;
        // A number must be refused, not turned into the text "7".
        number[key] = 7;
        EXPECT_THROW(decodeProduct(number.dump(), "product.json"), PlatformError);
    }
}

}  // namespace
}  // namespace installer::testing
