// The DCTL companion file: a fixed text with the title, date, file name, LUT path and
// skin-protection default filled in, written atomically beside the LUT.
#include "lumivane/dctl.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/pyfmt.hpp"

namespace fs = std::filesystem;

namespace lumivane {
namespace {

// The part of the file after the DEFINE_LUT line, split where the skin default goes.
constexpr const char* PARAMS_BEFORE_SKIN = R"(DEFINE_UI_PARAMS(staerke,    Staerke,               DCTLUI_SLIDER_FLOAT, 1.0, 0.0, 1.0, 0.01)
DEFINE_UI_PARAMS(maskeAn,    Maske benutzen,        DCTLUI_CHECK_BOX, 0)
DEFINE_UI_PARAMS(maskeForm,  Maskenform,            DCTLUI_COMBO_BOX, 0, { KREIS, ELLIPSE, VERLAUF_OBEN, VERLAUF_UNTEN }, { Kreis, Ellipse, Verlauf oben, Verlauf unten })
DEFINE_UI_PARAMS(mX,         Maske Mitte X,         DCTLUI_SLIDER_FLOAT, 0.5, 0.0, 1.0, 0.01)
DEFINE_UI_PARAMS(mY,         Maske Mitte Y,         DCTLUI_SLIDER_FLOAT, 0.5, 0.0, 1.0, 0.01)
DEFINE_UI_PARAMS(mBreite,    Maske Breite,          DCTLUI_SLIDER_FLOAT, 0.4, 0.02, 1.5, 0.01)
DEFINE_UI_PARAMS(mHoehe,     Maske Hoehe,           DCTLUI_SLIDER_FLOAT, 0.4, 0.02, 1.5, 0.01)
DEFINE_UI_PARAMS(mWeich,     Maske Weichheit,       DCTLUI_SLIDER_FLOAT, 0.15, 0.0, 0.6, 0.01)
DEFINE_UI_PARAMS(mInvert,    Maske umkehren,        DCTLUI_CHECK_BOX, 0)
DEFINE_UI_PARAMS(qualAn,     Qualifier benutzen,    DCTLUI_CHECK_BOX, 0)
DEFINE_UI_PARAMS(qHue,       Qualifier Farbton,     DCTLUI_SLIDER_FLOAT, 0.08, 0.0, 1.0, 0.005)
DEFINE_UI_PARAMS(qBreite,    Qualifier Breite,      DCTLUI_SLIDER_FLOAT, 0.10, 0.01, 0.5, 0.005)
DEFINE_UI_PARAMS(qSatMin,    Qualifier Saettigung,  DCTLUI_SLIDER_FLOAT, 0.10, 0.0, 1.0, 0.01)
DEFINE_UI_PARAMS(qWeich,     Qualifier Weichheit,   DCTLUI_SLIDER_FLOAT, 0.05, 0.0, 0.3, 0.005)
DEFINE_UI_PARAMS(hautSchutz, Hauttoene schonen,     DCTLUI_SLIDER_FLOAT, )";

constexpr const char* AFTER_SKIN = R"(, 0.0, 1.0, 0.05)
DEFINE_UI_PARAMS(zeigeMaske, Maske anzeigen,        DCTLUI_CHECK_BOX, 0)

DEFINE_UI_TOOLTIP(Maske benutzen, "Begrenzt die Korrektur auf einen Bildbereich - ersetzt ein Power Window")
DEFINE_UI_TOOLTIP(Qualifier benutzen, "Begrenzt die Korrektur auf einen Farbbereich - ersetzt einen HSL-Qualifier")
DEFINE_UI_TOOLTIP(Maske anzeigen, "Zeigt die Maske als Graustufenbild zum Einstellen")

__DEVICE__ float weich(float kante0, float kante1, float wert)
{
    const float t = _saturatef((wert - kante0) / (kante1 - kante0 + 1e-6f));
    return t * t * (3.0f - 2.0f * t);
}

// Farbton und Saettigung, guenstig gerechnet - fuer einen Qualifier genuegt das
__DEVICE__ float3 hsvAnteile(float r, float g, float b)
{
    const float maxc = _fmaxf(r, _fmaxf(g, b));
    const float minc = _fminf(r, _fminf(g, b));
    const float d = maxc - minc;
    float h = 0.0f;
    if (d > 1e-6f) {
        if (maxc == r) {
            h = (g - b) / d;
            if (g < b) {
                h = h + 6.0f;
            }
        } else if (maxc == g) {
            h = (b - r) / d + 2.0f;
        } else {
            h = (r - g) / d + 4.0f;
        }
        h = h / 6.0f;
    }
    const float s = maxc > 1e-6f ? d / maxc : 0.0f;
    return make_float3(h, s, maxc);
}

// Hauttoene liegen um Farbton 0.05 bis 0.11 bei mittlerer Saettigung
__DEVICE__ float hautGewicht(float3 hsv)
{
    float dh = _fabs(hsv.x - 0.08f);
    dh = _fminf(dh, 1.0f - dh);
    const float wH = weich(0.075f, 0.030f, dh);
    const float wS = weich(0.06f, 0.14f, hsv.y) * weich(0.75f, 0.50f, hsv.y);
    const float wV = weich(0.10f, 0.20f, hsv.z);
    return wH * wS * wV;
}

__DEVICE__ float3 transform(int p_Width, int p_Height, int p_X, int p_Y, float p_R, float p_G, float p_B)
{
    const float3 vorher = make_float3(p_R, p_G, p_B);
    const float3 nachher = APPLY_LUT(p_R, p_G, p_B, AutoGrade);
    float w = staerke;

    // --- Maske: ersetzt ein Power Window ---
    if (maskeAn) {
        const float u = (float)p_X / (float)p_Width;
        const float v = (float)p_Y / (float)p_Height;
        float m = 1.0f;
        if (maskeForm == KREIS || maskeForm == ELLIPSE) {
            const float ax = (u - mX) / _fmaxf(mBreite, 1e-4f);
            const float ay = (v - mY) / _fmaxf(maskeForm == KREIS ? mBreite : mHoehe, 1e-4f);
            const float d = _sqrtf(ax * ax + ay * ay);
            m = weich(1.0f + mWeich, 1.0f - mWeich, d);
        } else if (maskeForm == VERLAUF_OBEN) {
            m = weich(mY + mWeich, mY - mWeich, v);
        } else {
            m = weich(mY - mWeich, mY + mWeich, v);
        }
        if (mInvert) {
            m = 1.0f - m;
        }
        w = w * m;
    }

    const float3 hsv = hsvAnteile(p_R, p_G, p_B);

    // --- Qualifier: ersetzt eine HSL-Auswahl ---
    if (qualAn) {
        float dh = _fabs(hsv.x - qHue);
        dh = _fminf(dh, 1.0f - dh);
        const float q = weich(qBreite + qWeich, qBreite - qWeich, dh) *
                        weich(qSatMin - qWeich, qSatMin + qWeich, hsv.y);
        w = w * q;
    }

    // --- Hauttoene schonen ---
    if (hautSchutz > 0.0f) {
        w = w * (1.0f - hautSchutz * hautGewicht(hsv));
    }

    if (zeigeMaske) {
        return make_float3(w, w, w);
    }
    return make_float3(vorher.x + (nachher.x - vorher.x) * w,
                       vorher.y + (nachher.y - vorher.y) * w,
                       vorher.z + (nachher.z - vorher.z) * w);
}
)";

// ~ and ~user at the start, as a shell would; an unknown user leaves the path unchanged.
std::string expand_user(const std::string& path) {
    // Only a leading tilde counts, so "a/~b" comes back as it is. The empty test has to come first
    // because path[0] is read after it.
    if (path.empty() || path[0] != '~') return path;
    const std::size_t slash = path.find('/');
    // For "~anna/x" the slash is at 5, so four characters from position 1 give "anna". For "~/x"
    // the length is 0, and for a bare "~" the rest of the string is empty; both mean the current
    // user.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        // HOME takes precedence over the password database. A HOME that is set but empty still
        // counts as found and leaves home empty, which the last line of the function handles.
        if (const char* h = std::getenv("HOME")) {
            home = h;
        } else if (const passwd* pw = getpwuid(getuid())) {
            // Copied into a string at once, since the entry belongs to the C library and a later
            // lookup may overwrite it.
            home = pw->pw_dir;
        } else {
            return path;
        }
    } else if (const passwd* pw = getpwnam(user.c_str())) {
        home = pw->pw_dir;
    } else {
        return path;
    }
    // The slash stays at the front of rest, so "~/luts/a.cube" leaves "/luts/a.cube" and the join
    // below needs no separator.
    const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
    // Avoids a doubled slash: home "/" with rest "/x" gives "/x", not "//x". With no rest the
    // slash is kept, so "~" still yields "/".
    if (!home.empty() && home.back() == '/' && !rest.empty()) home.pop_back();
    // An empty home with nothing after the tilde becomes the root, so the result is never an empty
    // path.
    return home.empty() && rest.empty() ? "/" : home + rest;
}

// Absolute and lexically normalised, without resolving links and without a trailing slash.
fs::path absolute_path(const std::string& path) {
    fs::path p = fs::absolute(fs::path(path)).lexically_normal();
    // After normalising, "/a/b/" ends in an empty file name, and taking the parent yields "/a/b".
    // The root has no relative part and is therefore left alone.
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

}  // namespace

// Builds the whole file in memory and touches no disk. Only the title is cleaned here; lut_relativ
// goes in unchanged, so the caller must already have refused characters that DEFINE_LUT cannot
// take.
std::string dctl_text(const std::string& titel, const std::string& datum, const std::string& dateiname,
                      const std::string& lut_relativ, double hautschutz) {
    std::string text;
    text.reserve(8192);
    // The title sits in a line comment: a line break in it would turn the rest into code.
    std::string title_line = titel;
    // Works on a copy and swaps one character for one, so "\r\n" turns into two spaces.
    for (char& c : title_line)
        if (c == '\n' || c == '\r') c = ' ';
    text += "// " + title_line + "\n";
    text += "// Erzeugt von Lumivane am " + datum + "\n";
    text += "//\n";
    text += "// Anwenden: Node anwaehlen -> Rechtsklick -> LUT -> Lumivane -> " + dateiname + "\n";
    text += "// Die Regler erscheinen danach im DCTL-Bereich des Nodes.\n";
    text += "\n";
    // The name AutoGrade must match the one passed to APPLY_LUT in the fixed text below; change
    // both together.
    text += "DEFINE_LUT(AutoGrade, " + lut_relativ + ")\n";
    text += "\n";
    text += PARAMS_BEFORE_SKIN;
    // Lands between the two fixed pieces as the slider's default: 0.5 becomes "0.50" and the line
    // reads "DCTLUI_SLIDER_FLOAT, 0.50, 0.0, 1.0, 0.05)".
    text += format("%.2f", hautschutz);
    text += AFTER_SKIN;
    return text;
}

// Returns the path written: ziel exactly as passed if there is one, otherwise the absolute path
// derived from the LUT. Throws ValueError when the relative LUT path cannot stand in DEFINE_LUT.
std::string schreibe(const std::string& lut_pfad, const std::optional<std::string>& ziel, const std::string& titel,
                     double hautschutz) {
    const fs::path lut = absolute_path(expand_user(lut_pfad));
    // replace_extension changes the path it is called on, hence the temporary copy; lut must keep
    // its own extension for the reference below. "/luts/look.cube" gives "/luts/look.dctl".
    const std::string result = ziel ? *ziel : fs::path(lut).replace_extension(".dctl").string();
    // Used for the folder and file name only; the write and the return value keep the spelling in
    // result.
    const fs::path dctl = absolute_path(result);

    // Both sides are absolute and normalised by now, which a purely textual comparison needs. A
    // LUT "/luts/a/look.cube" with the DCTL in "/luts/b" gives "../a/look.cube"; in the same
    // folder just "look.cube" remains.
    const std::string relative = lut.lexically_relative(dctl.parent_path()).string();
    // DEFINE_LUT takes the path bare: a comma or parenthesis would end it early and a line
    // break would spill it into the code.
    if (relative.find_first_of(",()\n\r") != std::string::npos)
        throw ValueError("LUT-Pfad ist fuer DEFINE_LUT ungeeignet (Komma, Klammer oder Zeilenumbruch): " + relative);

    // Comes after the path check, so a refused LUT path leaves an existing target as it was.
    write_file_atomically(result, dctl_text(titel, local_time("%d.%m.%Y %H:%M"), dctl.filename().string(), relative, hautschutz));
    return result;
}

}  // namespace lumivane
