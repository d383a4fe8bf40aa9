/*
 * Checks parseXmlPlist and writeXmlPlist on text alone, with no fixture or sockets. One sample
 * document is read value by value and then cut short at each length, and a table of malformed
 * documents must give an empty result. The last test joins the two functions by parsing what the
 * writer produced.
 */
#include "app/transport/Plist.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Two tests share this text, so a change here affects both the expected values and the lengths at
// which it is cut.
const char* const deviceList = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//X//DTD PLIST 1.0//EN" "plist.dtd">
<plist version="1.0">
<dict>
	<key>DeviceList</key>
	<array>
		<dict>
			<key>DeviceID</key>
			<integer>7</integer>
			<key>MessageType</key>
			<string>Attached</string>
			<key>Properties</key>
			<dict>
				<key>ConnectionSpeed</key>
				<integer>480000000</integer>
				<key>Ratio</key>
				<real>1.5</real>
				<key>SerialNumber</key>
				<string>a&amp;b &lt;c&gt; &#65;&#x42;</string>
				<key>Blob</key>
				<data>AAEC/w==</data>
				<key>When</key>
				<date>2024-01-02T03:04:05Z</date>
				<key>USB</key>
				<true/>
				<key>Empty</key>
				<string/>
			</dict>
		</dict>
	</array>
	<!-- a comment -->
	<key>Negative</key>
	<integer>-42</integer>
</dict>
</plist>
)";

TEST(Plist, ReadsEveryValueKindOfAListDevicesAnswer) {
  auto v = parseXmlPlist(deviceList);
  ASSERT_TRUE(v.has_value());
  const PlistValue* list = v->find("DeviceList");
  // The assertion checks both pointers, since the lines below dereference them without a test of
  // their own.
  ASSERT_TRUE(list && list->array());
  ASSERT_EQ(list->array()->size(), 1u);
  const PlistValue& entry = (*list->array())[0];
  EXPECT_EQ(*entry.find("DeviceID")->integer(), 7);
  const PlistValue* props = entry.find("Properties");
  ASSERT_TRUE(props);
  // Named, decimal and hexadecimal references are all resolved: decimal 65 gives A and hexadecimal
  // 42 gives B.
  EXPECT_EQ(*props->find("SerialNumber")->string(), "a&b <c> AB");
  EXPECT_EQ(std::get<double>(props->find("Ratio")->v), 1.5);
  // The two padding signs mean that the last group carries one byte, so eight characters yield
  // four bytes.
  EXPECT_EQ(std::get<PlistData>(props->find("Blob")->v).bytes,
            (std::vector<uint8_t>{0, 1, 2, 255}));
  // A date keeps its text as written; it is not turned into a point in time.
  EXPECT_EQ(std::get<PlistDate>(props->find("When")->v).text, "2024-01-02T03:04:05Z");
  EXPECT_EQ(std::get<bool>(props->find("USB")->v), true);
  // A self-closing string element counts as present and empty, not as a missing value.
  EXPECT_EQ(*props->find("Empty")->string(), "");
  EXPECT_EQ(*v->find("Negative")->integer(), -42);
}

TEST(Plist, EveryTruncationIsRejected) {
  const std::string whole = deviceList;
  // The document is complete only once "</plist>" has arrived.
  const size_t end = whole.find("</plist>") + std::string("</plist>").size();
  for (size_t cut = 0; cut < end; ++cut) {
    EXPECT_FALSE(parseXmlPlist(whole.substr(0, cut)).has_value()) << "cut at " << cut;
  }
  // The loop stops one byte short of this length, so together they show that the closing tag's
  // last character decides.
  EXPECT_TRUE(parseXmlPlist(whole.substr(0, end)).has_value());
}

TEST(Plist, RejectsMalformedDocuments) {
  // The 20-digit integer lies above the signed 64-bit maximum of about 9.2e18 and must be refused,
  // not wrapped or clamped.
  const char* const bad[] = {
      "",
      "<plist><dict><key>a</key></dict></plist>",                // key without value
      "<plist><dict><string>a</string></dict></plist>",          // value without key
      "<plist><dict></array></plist>",                           // wrong close
      "<plist><integer>12x</integer></plist>",                   // not a number
      "<plist><integer>99999999999999999999</integer></plist>",  // out of range
      "<plist><string>&bogus;</string></plist>",                 // unknown entity
      "<plist><string>&#0;</string></plist>",                    // NUL reference
      "<plist><data>!!!</data></plist>",                         // bad base64
      "<plist><unknown/></plist>",                               // unknown element
      "<plist><dict/></plist><dict/>",                           // trailing content
      "<!DOCTYPE x [<!ENTITY a \"b\">]><plist><dict/></plist>",  // internal subset
      "<plist><true>x</true></plist>",                           // content in a boolean
  };
  for (const char* text : bad) EXPECT_FALSE(parseXmlPlist(text).has_value()) << text;
}

TEST(Plist, BoundsNesting) {
  std::string deep = "<plist>";
  // All 100 arrays are closed properly, so depth is the only reason left to refuse this document.
  for (int i = 0; i < 100; ++i) deep += "<array>";
  for (int i = 0; i < 100; ++i) deep += "</array>";
  deep += "</plist>";
  EXPECT_FALSE(parseXmlPlist(deep).has_value());
}

TEST(Plist, WriterOutputReadsBackEqual) {
  // Text holds the five characters XML has named entities for, so it comes back intact only if the
  // writer escapes what the parser would take as markup. The empty dictionary inside the list
  // covers a container without children.
  const PlistValue value{PlistDict{
      {"MessageType", PlistValue{std::string("Connect")}},
      {"Text", PlistValue{std::string("<&>\"'")}},
      {"DeviceID", PlistValue{int64_t{-9}}},
      {"Flag", PlistValue{false}},
      {"Blob", PlistValue{PlistData{{1, 2, 3, 4, 5}}}},
      {"List", PlistValue{PlistArray{PlistValue{int64_t{1}}, PlistValue{PlistDict{}}}}},
  }};
  const std::string xml = writeXmlPlist(value);
  // A result of 0 means that the output begins with exactly this header.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">", 0),
            0u);
  auto back = parseXmlPlist(xml);
  ASSERT_TRUE(back.has_value());
  // Comparing whole values also catches a changed kind, such as an integer read back as a real.
  EXPECT_EQ(*back, value);
}

}  // namespace
}  // namespace velmora
