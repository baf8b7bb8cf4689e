#include "member_reads.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ConfigReference {
namespace {

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

// Two records as the code describes them: Outer holds an Inner under
// "inner"; "secret" of Outer is marked inert, and so is Spare's "depth",
// whose member name Inner binds too.
std::vector<RecordKeys> records() {
    KeyRow inner{"inner", "object", "its keys' defaults"};
    inner.nested = "Inner";
    KeyRow secret{"secret", "string", "`\"\"`"};
    secret.inert = true;
    KeyRow port{"port", "integer", "`0`"};
    KeyRow spareDepth{"depth", "integer", "`0`"};
    spareDepth.inert = true;
    return {
        {"Outer", {inner, secret, port}},
        {"Inner", {{"depth", "integer", "`0`"}}},
        {"Spare", {spareDepth}},
    };
}

// The tables bind each key to its member, once through an alias.
const char *const kTables = "#include \"config/outer.h\"\n"
                            "TAVRIX_RECORD_TABLE(Outer) {\n"
                            "    using C = Outer;\n"
                            "    return {\n"
                            "        field(\"inner\", &C::inner),\n"
                            "        field(\"secret\", &C::secretText).inert(),\n"
                            "        field(\"port\", &C::port),\n"
                            "    };\n"
                            "}\n"
                            "TAVRIX_RECORD_TABLE(Inner) {\n"
                            "    return {field(\"depth\", &Inner::depth)};\n"
                            "}\n"
                            "TAVRIX_RECORD_TABLE(Spare) {\n"
                            "    return {field(\"depth\", &Spare::depth).inert()};\n"
                            "}\n";

const char *const kHeader = "class Outer : public ConfigurationObjectBase {\n};\n"
                            "class Inner : public ConfigurationObjectBase {\n};\n"
                            "class Spare : public ConfigurationObjectBase {\n};\n";

// A user that includes the records' header and reads what acts.
const char *const kUser = "#include \"config/outer.h\"\n"
                          "int use(const ConfigurationObjects::Outer &outer) {\n"
                          "    return outer.port + outer.inner.depth;\n"
                          "}\n";

std::vector<SourceFile> sources(const std::string &user) {
    return {
        {"src/config/outer.cc", kTables},
        {"src/config/outer.h", kHeader},
        {"src/area/user.cc", user},
    };
}

std::vector<std::string> check(const std::string &user, const MarkExceptions &exceptions = {}) {
    return checkInertMarks(records(), sources(user), exceptions);
}

TEST(MemberReads, MarksThatAgreeWithTheSourcesPass) {
    EXPECT_EQ(joined(check(kUser)), "");
}

// Each way a use of an inert member can look: a read fails the check; a
// write, a call of a function of that name, a comment or a string does not.
TEST(MemberReads, AReadOfAnInertMemberFailsAndOnlyAReadDoes) {
    struct Case {
        const char *name;
        const char *line; // added to the user, as its line 5
        bool fails;
    };
    const Case cases[] = {
        {"a read", "int peek(const ConfigurationObjects::Outer &o) { return o.secretText.size(); }", true},
        {"a read through a pointer", "int peek(const ConfigurationObjects::Outer *o) { return o->secretText.size(); }",
         true},
        {"a pointer to the member", "auto member = &ConfigurationObjects::Outer::secretText;", true},
        {"a write", "void set(ConfigurationObjects::Outer &o) { o.secretText = \"x\"; }", false},
        {"a comparison", "bool same(const ConfigurationObjects::Outer &o) { return o.secretText == \"\"; }", true},
        {"a call of a function of that name", "int other(Thing &t) { return t.secretText(); }", false},
        {"a comment", "// o.secretText is read and written back", false},
        {"a string", "const char *text = \"o.secretText\";", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string problems = joined(check(std::string(kUser) + c.line + "\n"));
        if (c.fails) {
            EXPECT_NE(problems.find("Outer: `secret` is inert (nothing acts on it), but src/area/user.cc:5 reads it"),
                      std::string::npos)
                << problems;
        } else {
            EXPECT_EQ(problems, "");
        }
    }
}

// A member no source outside src/config uses fails the check unless it is
// marked inert; a use the source cannot see the record of does not count.
TEST(MemberReads, AMemberNothingUsesMustBeMarkedInert) {
    const std::string withoutPort = "#include \"config/outer.h\"\n"
                                    "int use(const ConfigurationObjects::Outer &outer) { return outer.inner.depth; }\n";
    const std::string expected = "Outer: `port`: nothing outside src/config uses `port`";
    EXPECT_NE(joined(check(withoutPort)).find(expected), std::string::npos);

    // Another class's "port", in a source that cannot see Outer.
    std::vector<SourceFile> files = sources(withoutPort);
    files.push_back({"src/net/socket.cc", "struct Socket { int port; };\nint bound(Socket &s) { return s.port; }\n"});
    EXPECT_NE(joined(checkInertMarks(records(), files, {})).find(expected), std::string::npos);

    // The same use in a source that includes the record's header, through
    // another header, counts.
    files.push_back({"src/net/socket.h", "#include \"config/outer.h\"\n"});
    files.back().text += "struct Socket;\n";
    files[3].text = "#include \"net/socket.h\"\n" + files[3].text;
    EXPECT_EQ(joined(checkInertMarks(records(), files, {})).find(expected), std::string::npos);
}

// The name before a use tells whose member it is when only one record is
// held under it: Inner's "depth" read under "inner" is not the inert
// Spare's, but a read after any other name may be either's, and is not
// taken as the inert one's.
TEST(MemberReads, TheHolderBeforeAUseTellsItsRecord) {
    EXPECT_EQ(joined(check(std::string(kUser) + "int d(Thing &t) { return t.depth; }\n")), "");
    const std::string spare = "int s(const ConfigurationObjects::Spare &spare) { return Spare::depth; }\n";
    EXPECT_NE(joined(check(std::string(kUser) + spare)).find("Spare: `depth` is inert"), std::string::npos);
}

// Each exception holds only while the check needs it.
TEST(MemberReads, ExceptionsNameWhatTheyExcuseAndGoStale) {
    const std::string read = std::string(kUser) + "int peek(ConfigurationObjects::Outer &o) { return o.secretText.size(); }\n";
    MarkExceptions excused;
    excused.readButInert = {{"Outer", "secret", "handed to a function that ignores it"}};
    EXPECT_EQ(joined(check(read, excused)), "");
    EXPECT_NE(joined(check(kUser, excused)).find("Outer: `secret` is excepted as read but inert (handed to a "
                                                 "function that ignores it), but the check sees no such read"),
              std::string::npos);

    const std::string withoutPort = "#include \"config/outer.h\"\n"
                                    "int use(const ConfigurationObjects::Outer &outer) { return outer.inner.depth; }\n";
    MarkExceptions acting;
    acting.actsUnnamed = {{"Outer", "*", "sent whole"}};
    EXPECT_EQ(joined(check(withoutPort, acting)), "");
    EXPECT_NE(joined(check(kUser, acting)).find("Outer: `*` is excepted as acting unnamed (sent whole), but the check "
                                                "sees it named"),
              std::string::npos);
}

// A record nothing acts on at all may not be named outside src/config: a
// copy of it could be read under any name.
TEST(MemberReads, ARecordWhollyInertIsNamedNowhere) {
    std::vector<SourceFile> files = sources(kUser);
    files.push_back({"src/area/copy.cc", "\n\nConfigurationObjects::Spare kept;\n"});
    EXPECT_NE(joined(checkInertMarks(records(), files, {})).find("Spare: nothing acts on any of its keys, but "
                                                                  "src/area/copy.cc:3 names the record"),
              std::string::npos);
    EXPECT_EQ(joined(checkInertMarks(records(), sources(kUser), {})), "");
}

// 100,000 uses in one source: the read at the end is found at its line, and
// the text is walked a bounded number of times, not once per use.
TEST(MemberReads, ManyUsesAreFoundInOneWalk) {
    constexpr std::size_t kUses = 100000;
    std::string user = kUser;
    for (std::size_t i = 0; i < kUses; ++i) user += "int p" + std::to_string(i) + " = outer.port;\n";
    user += "int late = outer.secretText.size();\n";
    std::size_t total = 0;
    const std::vector<SourceFile> files = sources(user);
    for (const SourceFile &file : files) total += file.text.size();
    ScanStats stats;
    const std::string problems = joined(checkInertMarks(records(), files, {}, &stats));
    EXPECT_NE(problems.find("src/area/user.cc:" + std::to_string(kUses + 5) + " reads it"), std::string::npos)
        << problems.substr(0, 400);
    EXPECT_LE(stats.charactersRead, 12 * total) << "the sources are walked a few times over, not once per use";
}

} // namespace
} // namespace ConfigReference
