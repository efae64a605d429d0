#pragma once

#include <string>
#include <string_view>

namespace launcher_bundle {

// The <key>/value pairs of an INFO_PLIST_EXTRA file (add_launcher_bundle) or
// --info-plist-extra FILE (launcher-bundle create), checked and made ready to
// stand before the Info.plist's closing </dict>: "$" and "@" in text become
// &#36; and &#64; (so that no value looks like a marker or a CMake variable),
// a final line feed is added, and a file of blanks alone gives "". On a
// refusal `problem` says why and "" is returned.
//
// The file may hold only the elements of a property list (key, string,
// integer, real, date, data, true/, false/, array, dict; string, data, array
// and dict also empty as <name/>), without attributes, comments, processing
// instructions or CDATA; text only inside key, string, integer, real, date
// and data, with the references &amp; &lt; &gt; &quot; &apos; &#N; &#xH;
// alone, a numeric one naming a character that XML allows, and no "]]>";
// each key followed by one value; no key given twice at the top, none
// written with a reference, and none that the template itself sets
// (`owned_keys_from`: CFBundleExecutable, CFBundleIdentifier, ...). Control
// characters other than tab, LF and CR, and bytes that are not UTF-8, are
// refused: no XML parser would read them.
std::string plist_extra(std::string_view file, std::string_view info_plist_template, std::string& problem);

}  // namespace launcher_bundle
