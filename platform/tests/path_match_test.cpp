/*
 * Checks platform::path_match_spec against tables of name and spec pairs, one table for shell
 * wildcards and one for letters beyond ASCII. Each case is checked on its own, and a failure
 * prints the name and the spec it was matched against.
 */
#include "platform/path_match.h"

#include <gtest/gtest.h>

TEST(PathMatchSpec, ShellWildcards) {
  struct Case {
    const char* name;
    const char* spec;
    bool match;
  };
  // The cases fix these rules: case is ignored; "*.*" matches a name without a dot; "; " separates
  // specs, any of which may match; an empty spec matches nothing; "~" and "$" are plain
  // characters; "*" matches an empty name but "?" does not. The long run of "a" against a spec
  // ending in "c" must fail without hanging on many "*".
  for (const Case& c : {Case{"Report.BAK", "*.bak", true}, Case{"report.bak.txt", "*.bak", false},
                        Case{"~$report.docx", "~*", true}, Case{"thumbs.db", "THUMBS.DB", true},
                        Case{"a.dwl2", "*.dwl", false}, Case{"a.dwl2", "*.dwl?", true},
                        Case{"README", "*.*", true}, Case{"x.tmp", "*.log; *.tmp", true},
                        Case{"x.tmp", "", false}, Case{"abcabcabd", "*abd", true},
                        Case{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*c", false},
                        Case{"file.ac$", "*.ac$", true}, Case{"", "*", true}, Case{"", "?", false}}) {
    EXPECT_EQ(platform::path_match_spec(c.name, c.spec), c.match) << c.name << " ~ " << c.spec;
  }
}

// Letters beyond ASCII ignore case as ASCII ones do, and "?" stands for one character of
// them, not one byte.
TEST(PathMatchSpec, LettersBeyondAsciiIgnoreCase) {
  struct Case {
    const char* name;
    const char* spec;
    bool match;
  };
  // "?" takes "ü" but not "üü", so it counts characters, not bytes. "Ä" does not match "a": only
  // case is ignored, not accents.
  for (const Case& c : {Case{"Ärger.TXT", "ärger.txt", true}, Case{"x.ÄRGER", "*.ärger", true},
                        Case{"ÉTÉ.doc", "été.*", true}, Case{"ü.tmp", "?.TMP", true},
                        Case{"üü.tmp", "?.tmp", false}, Case{"Ärger.txt", "arger.txt", false},
                        Case{"ΣΟΦΙΑ.bak", "σοφια.BAK", true}}) {
    EXPECT_EQ(platform::path_match_spec(c.name, c.spec), c.match) << c.name << " ~ " << c.spec;
  }
}
