// What the shipped patches and the README show a user: every box their text writes in
// brackets creates as written, in a patch of the user's own, and every window fits a screen.
#include "ProcInfo.h"
#include "Scene.h"
#include "TempDir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

using e2e::PdProcess;
using testsupport::readFile;
namespace fs = std::filesystem;

namespace
{

// The patches a user opens or that ship: the help and meta patches and the abstractions
// beside the library, and the demo.
std::vector<std::string> shippedPatches()
{
    std::vector<std::string> all;
    for (const std::string &dir : {e2e::externalDir(), e2e::demoDir()})
        for (const fs::directory_entry &e : fs::directory_iterator(dir))
            if (e.path().extension() == ".pd")
                all.push_back(e.path().string());
    std::sort(all.begin(), all.end());
    return all;
}

// The comments of a patch file, Pd's escapes undone.
std::vector<std::string> commentsOf(const std::string &patch)
{
    std::vector<std::string> out;
    std::istringstream in(readFile(patch));
    std::string line;
    const std::regex comment(R"(^#X text -?[0-9]+ -?[0-9]+ (.*?)(, f [0-9]+)?;$)");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_match(line, m, comment))
            out.push_back(std::regex_replace(m[1].str(), std::regex(R"(\\([,;$]))"), "$1"));
    return out;
}

// The README's "Using" sections ("## Using ..." up to the next "## "), a paragraph each.
std::vector<std::string> readmeUsingParagraphs()
{
    std::istringstream in(readFile(e2e::demoDir() + "/../README.md"));
    std::vector<std::string> out{""};
    std::string line;
    bool inUsing = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0)
            inUsing = line.rfind("## Using", 0) == 0;
        if (!inUsing)
            continue;
        if (line.empty())
            out.emplace_back();
        else
            out.back() += " " + line;
    }
    return out;
}

// A box a text tells the user to type: "[name args]", not a Markdown link "[words](...)".
std::vector<std::string> boxesIn(const std::string &text)
{
    std::vector<std::string> out;
    const std::regex box(R"(\[([a-z][^\[\]]*)\](?!\())");
    for (std::sregex_iterator i(text.begin(), text.end(), box), end; i != end; ++i)
        out.push_back((*i)[1].str());
    return out;
}

struct Typed {
    std::string where; // the patch or README, for the failure message
    std::string box;
    std::string declare; // the [declare ...] the same text says to add; empty if none
};

std::vector<Typed> typedBoxes()
{
    std::vector<std::pair<std::string, std::vector<std::string>>> texts;
    for (const std::string &patch : shippedPatches())
        texts.emplace_back(fs::path(patch).filename().string(), commentsOf(patch));
    texts.emplace_back("README.md (Using)", readmeUsingParagraphs());
    std::vector<Typed> out;
    for (const auto &[where, paragraphs] : texts)
        for (const std::string &text : paragraphs) {
            const std::vector<std::string> boxes = boxesIn(text);
            std::string declare;
            for (const std::string &b : boxes)
                if (b.rfind("declare ", 0) == 0)
                    declare = b;
            for (const std::string &b : boxes)
                if (b.rfind("declare ", 0) != 0)
                    out.push_back({where, b, declare});
        }
    return out;
}

// A kolvar box as a user fills it in: its settings where the text gives numbers (8 and 1
// where it names them), and a live port in the port's place, whatever the text calls it.
std::string filledIn(const std::string &box, const std::string &port)
{
    std::istringstream words(box);
    std::string name, word;
    words >> name;
    if (name.find("kolvar") == std::string::npos)
        return box;
    std::vector<std::string> settings = {"8", "1"};
    for (size_t k = 0; k < 2 && words >> word; ++k)
        if (std::regex_match(word, std::regex("-?[0-9]+(\\.[0-9]+)?")))
            settings[k] = word;
    return name + " " + settings[0] + " " + settings[1] + " " + port;
}

} // namespace

TEST(TypedBoxesTest, EveryBoxTheHelpsTheDemoAndTheReadmeWriteCreatesInAPatchOfOnesOwn)
{
    // The package's folder as installed, in the per-user folder for externals that Pd
    // searches by itself (~/.local/lib/pd/extra/kolvar~): not the build folder on a search
    // path, which would make names inside the folder (kolvar-reopen~) creatable without the
    // folder's name.
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string home = dir.path("home"), extra = home + "/.local/lib/pd/extra",
                      patches = dir.path("patches");
    fs::create_directories(extra);
    fs::create_directories(patches);
    fs::create_directory_symlink(e2e::externalDir(), extra + "/kolvar~");

    const std::vector<Typed> typed = typedBoxes();
    ASSERT_GT(std::count_if(typed.begin(), typed.end(),
                            [](const Typed &t) { return t.box.rfind("kolvar~", 0) == 0; }),
              2)
        << "the texts name [kolvar~ ...]";

    // A Pd of its own for each box: a class that one box loads (by the folder's name) would
    // make the next box's bare name creatable.
    PdProcess::Options o;
    o.patch = e2e::patchDir() + "/e2e-host.pd";
    o.paths = {e2e::patchDir()};
    o.runAs = {"env", "HOME=" + home}; // Pd's own folder for externals, as a user's
    int n = 0;
    for (const Typed &t : typed) {
        SCOPED_TRACE(t.where + ": [" + t.box + "]" +
                     (t.declare.empty() ? "" : " with [" + t.declare + "]"));
        devsim::SimOptions so;
        auto sim = e2e::startDevice(so);
        ASSERT_TRUE(sim);
        const std::string name = "typed-" + std::to_string(++n) + ".pd";
        const std::string made = filledIn(t.box, sim->path());
        std::ofstream(patches + "/" + name) << "#N canvas 0 0 400 300 12;\n"
                                            << (t.declare.empty() ? "" : "#X " + t.declare + ";\n")
                                            << "#X obj 10 10 " << made << ";\n";
        PdProcess pd;
        ASSERT_TRUE(pd.start(o)) << pd.console();
        const size_t from = pd.sync();
        ASSERT_TRUE(pd.send("pd open " + name + " " + patches));
        const std::vector<std::string> said = e2e::textsBetween(pd, from, pd.sync());
        EXPECT_TRUE(std::none_of(
            said.begin(), said.end(),
            [](const std::string &l) { return l.find("couldn't create") != std::string::npos; }))
            << "as made: [" << made << "]\n"
            << pd.console();
        EXPECT_EQ(pd.stop(), 0);
    }
}

TEST(TypedBoxesTest, EveryWindowOfTheShippedPatchesFitsA1400By1000Screen)
{
    // "#N canvas X Y WIDTH HEIGHT ...": the window's place and size on the screen. Each
    // window (the patch's and every subpatch's, which a click opens) must lie within the
    // screen, and each box's top edge inside its window, with a line's room below it.
    constexpr int kScreenWidth = 1400, kScreenHeight = 1000, kLineHeight = 20;
    for (const std::string &patch : shippedPatches()) {
        std::istringstream in(readFile(patch));
        std::string line;
        struct Window {
            int height;
            std::string name;
        };
        std::vector<Window> open;
        while (std::getline(in, line)) {
            std::istringstream words(line.substr(0, line.find(';')));
            std::string tag, kind, restoreName;
            int x = 0, y = 0, w = 0, h = 0;
            words >> tag >> kind;
            if (tag == "#N" && kind == "canvas" && words >> x >> y >> w >> h) {
                const std::string name = fs::path(patch).filename().string() +
                                         (open.empty() ? "" : ": a subpatch at line of " + line);
                EXPECT_TRUE(x >= 0 && y >= 0 && x + w <= kScreenWidth && y + h <= kScreenHeight)
                    << name << ": " << line;
                open.push_back({h, name});
            } else if (tag == "#X" && kind == "restore") {
                if (!open.empty())
                    open.pop_back();
                if (!open.empty() && words >> x >> y) {
                    EXPECT_LE(y + kLineHeight, open.back().height) << open.back().name << line;
                }
            } else if (tag == "#X" && kind != "connect" && kind != "coords" && !open.empty() &&
                       words >> x >> y) {
                EXPECT_LE(y + kLineHeight, open.back().height) << open.back().name << ": " << line;
            }
        }
    }
}
