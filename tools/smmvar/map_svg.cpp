#include "smmvar/map_svg.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "smmvar/image_file.h"
#include "smmvar/image_store.h"
#include "smmvar/variable_text.h"

namespace smmvar {

namespace {

// One strip per erase block, so a reclaim's erases and a block's fill level show at a glance.
constexpr uint64_t kBytesPerStrip = 4096;
constexpr double kStripWidth = 1536;
constexpr double kPixelsPerByte = kStripWidth / kBytesPerStrip;
constexpr double kStripHeight = 26;
constexpr double kStripPitch = 42;  // strip and the room above the next one for update arrows
constexpr double kMargin = 20;
constexpr double kLabelWidth = 76;
constexpr double kLineHeight = 16;
constexpr double kNameFontSize = 9;
constexpr double kNameCharWidth = 5.5;  // of the 9-pixel monospace font
constexpr double kNamePadding = 2;
constexpr size_t kShortestTruncatedName = 3;
constexpr double kLegendSwatch = 12;
constexpr double kLegendCharWidth = 6.1;  // of the 10-pixel monospace font
constexpr uint32_t kReplacementCharacter = 0xFFFD;
// A bank with more regions than this is drawn in summary: each strip shows how many of its bytes each
// kind holds, and a strip stands for as many erase blocks as keep the bank to kMostSummaryStrips
// strips (a store of millions of records would otherwise make a picture of gigabytes).
constexpr size_t kMostDrawnRegions = 20000;
constexpr uint64_t kMostSummaryStrips = 512;

constexpr const char* kLinkColour = "#1a237e";
constexpr const char* kStripOutline = "#9e9e9e";

struct KindStyle {
  RegionKind kind;
  const char* fill;
  const char* legend;
};
// Legend order: the record kinds first.
constexpr KindStyle kStyles[] = {
    {RegionKind::Live, "#43a047", "live (current data)"},
    {RegionKind::Superseded, "#90caf9", "superseded by an update"},
    {RegionKind::Deleted, "#e57373", "deleted"},
    {RegionKind::Uncommitted, "url(#torn)", "uncommitted or torn"},
    {RegionKind::Unlinked, "#ba68c8", "update no chain reaches"},
    {RegionKind::Unreadable, "#6d4c41", "unreadable"},
    {RegionKind::Headers, "#9e9e9e", "volume and file headers"},
    {RegionKind::Free, "#f2f2f2", "free (erased)"},
    {RegionKind::NotErased, "#ffcc80", "free space not erased"},
    {RegionKind::GuidTable, "#3949ab", "GUID table entry"},
};

const KindStyle& StyleOf(RegionKind kind) {
  for (const KindStyle& style : kStyles) {
    if (style.kind == kind) return style;
  }
  return kStyles[0];
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

std::string Hex(uint64_t value, int digits = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string Kib(uint64_t bytes) { return Number(static_cast<double>(bytes) / 1024) + " KiB"; }

std::string Plural(uint64_t n, const char* unit) { return std::to_string(n) + " " + unit + (n == 1 ? "" : "s"); }

// The first `count` characters of UTF-8 text, and how many characters it has in all.
size_t CharacterCount(const std::string& text, size_t count, std::string* prefix) {
  size_t characters = 0;
  for (size_t at = 0; at < text.size(); ++characters) {
    const size_t start = at;
    uint32_t c = 0;
    DecodeUtf8(text, &at, &c);
    if (characters < count) prefix->append(text, start, at - start);
  }
  return characters;
}

// The name as it fits `width` pixels: whole, cut short with an ellipsis, or not at all.
std::string FittedName(const std::string& name, double width) {
  const double room = width - 2 * kNamePadding;
  if (name.empty() || room < kNameCharWidth) return "";
  const size_t fits = static_cast<size_t>(room / kNameCharWidth);
  std::string prefix;
  const size_t length = CharacterCount(name, fits > 0 ? fits - 1 : 0, &prefix);
  if (length <= fits) return name;
  return fits > kShortestTruncatedName ? prefix + "\u2026" : "";
}

// A region's share of one strip.
struct Piece {
  uint64_t strip;
  double x;
  double width;
};

class BankPicture {
 public:
  // The picture starts at `top`: two lines of heading, then the strips.
  BankPicture(const BankMap& bank, double top, std::string* out) : bank_(bank), out_(out) {
    headingBaseline_ = top + kLineHeight - 4;
    stripsTop_ = top + 2 * kLineHeight + (kStripPitch - kStripHeight);
    offsetDigits_ = static_cast<int>(Hex(bank.map.size).size() - 2);
  }

  double Draw() {
    if (bank_.map.regions.size() > kMostDrawnRegions) return DrawSummary();
    const StoreMap& map = bank_.map;
    std::map<RegionKind, uint64_t> counts;
    for (const MapRegion& region : map.regions) counts[region.kind] += IsRecordKind(region.kind) ? 1 : region.size;
    *out_ += "<g class=\"bank\" data-bank=\"" + std::to_string(bank_.index) + "\" data-state=\"" +
             Hex(bank_.storedState, 2) + "\" data-current=\"" + (bank_.current ? "true" : "false") + "\">\n";
    Heading(counts);
    const uint64_t strips = (map.size + kBytesPerStrip - 1) / kBytesPerStrip;
    for (uint64_t i = 0; i < strips; ++i) {
      const uint64_t bytes = std::min(kBytesPerStrip, map.size - i * kBytesPerStrip);
      *out_ += "<text x=\"" + Number(kMargin) + "\" y=\"" + Number(StripTop(i) + kStripHeight / 2 + 4) +
               "\" fill=\"#616161\">" + Hex(i * kBytesPerStrip, offsetDigits_) + "</text>\n";
      strips_ += "<rect x=\"" + Number(kMargin + kLabelWidth) + "\" y=\"" + Number(StripTop(i)) + "\" width=\"" +
                 Number(static_cast<double>(bytes) * kPixelsPerByte) + "\" height=\"" + Number(kStripHeight) +
                 "\" fill=\"none\" stroke=\"" + kStripOutline + "\" stroke-width=\"0.5\"/>\n";
    }
    // The arrows lie under the records: they show in the gaps between the strips and never hide a name.
    Links();
    for (const MapRegion& region : map.regions) Region(region);
    *out_ += strips_;
    *out_ += "</g>\n";
    return StripTop(strips) + kLineHeight;
  }

 private:
  double StripTop(uint64_t strip) const { return stripsTop_ + static_cast<double>(strip) * kStripPitch; }

  // The summary: per strip, one bar per kind as wide as the share of the strip's bytes it holds.
  double DrawSummary() {
    const StoreMap& map = bank_.map;
    std::map<RegionKind, uint64_t> counts;
    for (const MapRegion& region : map.regions) counts[region.kind] += IsRecordKind(region.kind) ? 1 : region.size;
    const uint64_t blocks = (map.size + kBytesPerStrip - 1) / kBytesPerStrip;
    const uint64_t blocksPerStrip = std::max<uint64_t>(1, (blocks + kMostSummaryStrips - 1) / kMostSummaryStrips);
    const uint64_t bytesPerStrip = blocksPerStrip * kBytesPerStrip;
    const uint64_t strips = (map.size + bytesPerStrip - 1) / bytesPerStrip;
    std::vector<std::map<RegionKind, uint64_t>> shares(strips);
    for (const MapRegion& region : map.regions) {
      for (uint64_t at = region.offset; at < region.offset + region.size && at / bytesPerStrip < strips;) {
        const uint64_t strip = at / bytesPerStrip;
        const uint64_t end = std::min(region.offset + region.size, (strip + 1) * bytesPerStrip);
        shares[strip][region.kind] += end - at;
        at = end;
      }
    }
    *out_ += "<g class=\"bank\" data-bank=\"" + std::to_string(bank_.index) + "\" data-state=\"" +
             Hex(bank_.storedState, 2) + "\" data-current=\"" + (bank_.current ? "true" : "false") +
             "\" data-summary=\"true\">\n";
    Heading(counts);
    *out_ += "<text x=\"" + Number(kMargin) + "\" y=\"" + Number(headingBaseline_ + 2 * kLineHeight) +
             "\" fill=\"#b71c1c\">" +
             XmlText("summary: " + Plural(map.regions.size(), "region") + " are too many to draw one by one; each strip stands for " +
                     Kib(bytesPerStrip) + " and shows the share of its bytes each kind holds, in legend order") +
             "</text>\n";
    const double top = stripsTop_ + kLineHeight;
    const double pixelsPerByte = kStripWidth / static_cast<double>(bytesPerStrip);
    for (uint64_t i = 0; i < strips; ++i) {
      const double y = top + static_cast<double>(i) * kStripPitch;
      const uint64_t bytes = std::min(bytesPerStrip, map.size - i * bytesPerStrip);
      *out_ += "<text x=\"" + Number(kMargin) + "\" y=\"" + Number(y + kStripHeight / 2 + 4) + "\" fill=\"#616161\">" +
               Hex(i * bytesPerStrip, offsetDigits_) + "</text>\n";
      double x = kMargin + kLabelWidth;
      for (const KindStyle& style : kStyles) {
        const auto share = shares[i].find(style.kind);
        if (share == shares[i].end() || share->second == 0) continue;
        const double width = static_cast<double>(share->second) * pixelsPerByte;
        *out_ += "<rect class=\"share\" data-kind=\"" + std::string(RegionKindName(style.kind)) + "\" data-offset=\"" +
                 Hex(i * bytesPerStrip) + "\" data-size=\"" + std::to_string(share->second) + "\" x=\"" + Number(x) +
                 "\" y=\"" + Number(y) + "\" width=\"" + Number(width) + "\" height=\"" + Number(kStripHeight) +
                 "\" fill=\"" + style.fill + "\"/>\n";
        x += width;
      }
      *out_ += "<rect x=\"" + Number(kMargin + kLabelWidth) + "\" y=\"" + Number(y) + "\" width=\"" +
               Number(static_cast<double>(bytes) * pixelsPerByte) + "\" height=\"" + Number(kStripHeight) +
               "\" fill=\"none\" stroke=\"" + kStripOutline + "\" stroke-width=\"0.5\"/>\n";
    }
    *out_ += "</g>\n";
    return top + static_cast<double>(strips) * kStripPitch + kLineHeight;
  }

  std::vector<Piece> PiecesOf(uint64_t offset, uint64_t size) const {
    std::vector<Piece> pieces;
    for (uint64_t at = offset; at < offset + size;) {
      const uint64_t strip = at / kBytesPerStrip;
      const uint64_t end = std::min(offset + size, (strip + 1) * kBytesPerStrip);
      pieces.push_back({strip, kMargin + kLabelWidth + static_cast<double>(at % kBytesPerStrip) * kPixelsPerByte,
                        static_cast<double>(end - at) * kPixelsPerByte});
      at = end;
    }
    return pieces;
  }

  void Heading(const std::map<RegionKind, uint64_t>& counts) {
    const StoreMap& map = bank_.map;
    auto count = [&counts](RegionKind kind) { return counts.count(kind) ? counts.at(kind) : 0; };
    std::string bank = "bank " + std::to_string(bank_.index) + (bank_.index == 0 ? " (main)" : " (backup)");
    if (bank_.firmwareVolume) {
      bank += ": state " + Hex(bank_.storedState, 2) + ", " + BankStateText(bank_.storedState);
    } else {
      bank += ": raw store, no bank state";
    }
    if (bank_.current) bank += ", current: the service reads this bank";
    *out_ += "<text x=\"" + Number(kMargin) + "\" y=\"" + Number(headingBaseline_) +
             "\" font-size=\"12\" font-weight=\"bold\" fill=\"" + (bank_.current ? "#1b5e20" : "#424242") + "\">" +
             XmlText(bank) + "</text>\n";
    uint64_t records = 0;
    for (const KindStyle& style : kStyles) {
      if (IsRecordKind(style.kind)) records += count(style.kind);
    }
    std::string summary = Plural(records, "record") + ": " + std::to_string(count(RegionKind::Live)) + " live, " +
                          std::to_string(count(RegionKind::Superseded)) + " superseded, " +
                          std::to_string(count(RegionKind::Deleted)) + " deleted, " +
                          std::to_string(count(RegionKind::Uncommitted)) + " uncommitted or torn, " +
                          std::to_string(count(RegionKind::Unlinked)) + " unlinked; records from " +
                          Hex(map.firstRecordOffset) + " to freePtr " + Hex(map.freePtr) + "; free " +
                          Kib(count(RegionKind::Free)) + " of " + Kib(map.size) + "; GUID table ";
    const uint64_t entries = count(RegionKind::GuidTable) / GUID_TABLE_ENTRY_SIZE;
    summary += std::to_string(entries) + (entries == 1 ? " entry" : " entries");
    *out_ += "<text x=\"" + Number(kMargin) + "\" y=\"" + Number(headingBaseline_ + kLineHeight) +
             "\" fill=\"#424242\">" + XmlText(summary) + "</text>\n";
  }

  std::string Title(const MapRegion& region) const {
    std::string title = Hex(region.offset) + " +" + std::to_string(region.size) + " bytes: " + StyleOf(region.kind).legend;
    if (IsRecordKind(region.kind) && region.kind != RegionKind::Uncommitted) {
      title += std::string(region.update ? ", update record" : ", head record") + ", flags " + Hex(region.flags, 2);
    }
    if (!region.name.empty()) title += ", " + region.name;
    if (!region.guid.empty()) title += (region.kind == RegionKind::GuidTable ? ", entry " + std::to_string(region.guidIndex) + " " : " ") + region.guid;
    if (region.successor) title += ", updated by the record at " + Hex(*region.successor);
    return title;
  }

  void Region(const MapRegion& region) {
    const std::vector<Piece> pieces = PiecesOf(region.offset, region.size);
    if (pieces.empty()) return;
    const bool record = IsRecordKind(region.kind);
    *out_ += std::string("<g class=\"") + (record ? "record" : "region") + "\" data-kind=\"" +
             RegionKindName(region.kind) + "\" data-offset=\"" + Hex(region.offset) + "\" data-size=\"" +
             std::to_string(region.size) + "\"";
    if (!region.name.empty()) *out_ += " data-name=\"" + XmlText(region.name) + "\"";
    if (region.successor) *out_ += " data-next=\"" + Hex(*region.successor) + "\"";
    *out_ += "><title>" + XmlText(Title(region)) + "</title>";
    const char* fill = StyleOf(region.kind).fill;
    for (const Piece& p : pieces) {
      *out_ += "<rect x=\"" + Number(p.x) + "\" y=\"" + Number(StripTop(p.strip)) + "\" width=\"" + Number(p.width) +
               "\" height=\"" + Number(kStripHeight) + "\" fill=\"" + fill + "\"" +
               (record ? " stroke=\"#ffffff\" stroke-width=\"0.5\"" : "") + "/>";
    }
    const Piece& widest = *std::max_element(pieces.begin(), pieces.end(),
                                            [](const Piece& a, const Piece& b) { return a.width < b.width; });
    std::string label = record ? region.name : region.kind == RegionKind::Free ? "free " + Kib(region.size) : "";
    label = FittedName(label, widest.width);
    if (!label.empty()) {
      *out_ += "<text x=\"" + Number(widest.x + kNamePadding) + "\" y=\"" + Number(StripTop(widest.strip) + kStripHeight / 2 + 3) +
               "\" font-size=\"" + Number(kNameFontSize) + "\" fill=\"" + (region.kind == RegionKind::Free ? "#9e9e9e" : "#000000") +
               "\">" + XmlText(label) + "</text>";
    }
    *out_ += "</g>\n";
  }

  // An arrow from each record to its update: an arc above the strip when both lie in one strip, a
  // curve down to the later strip otherwise.
  void Links() {
    *out_ += "<g class=\"links\" fill=\"none\" stroke=\"" + std::string(kLinkColour) + "\" stroke-width=\"0.8\" stroke-opacity=\"0.6\">\n";
    for (const MapRegion& region : bank_.map.regions) {
      if (!region.successor) continue;
      const uint64_t from = region.offset, to = *region.successor;
      const Piece a = PiecesOf(from, 1).front();
      const Piece b = PiecesOf(to, 1).front();
      const double x1 = a.x + 2, x2 = b.x + 2;
      std::string path;
      if (a.strip == b.strip) {
        const double y = StripTop(a.strip);
        const double lift = std::min(kStripPitch - kStripHeight - 2, 5 + (x2 - x1) / 25);
        path = "M" + Number(x1) + "," + Number(y) + " C" + Number(x1) + "," + Number(y - lift) + " " + Number(x2) + "," +
               Number(y - lift) + " " + Number(x2) + "," + Number(y);
      } else {
        const double y1 = StripTop(a.strip) + kStripHeight, y2 = StripTop(b.strip);
        const double bend = std::min(kStripPitch, (y2 - y1) / 2);
        path = "M" + Number(x1) + "," + Number(y1) + " C" + Number(x1) + "," + Number(y1 + bend) + " " + Number(x2) + "," +
               Number(y2 - bend) + " " + Number(x2) + "," + Number(y2);
      }
      *out_ += "<path class=\"link\" data-from=\"" + Hex(from) + "\" data-to=\"" + Hex(to) + "\" d=\"" + path +
               "\" marker-end=\"url(#arrow)\"/>\n";
    }
    *out_ += "</g>\n";
  }

  const BankMap& bank_;
  std::string* out_;
  double headingBaseline_ = 0;
  double stripsTop_ = 0;
  int offsetDigits_ = 0;
  std::string strips_;
};

// The legend: a swatch and a text per kind, and the update arrow; answers the height used.
double Legend(double top, double width, std::string* out) {
  *out += "<g class=\"legend\">\n";
  double x = kMargin, y = top;
  auto item = [&](const std::string& swatch, const std::string& text) {
    const double itemWidth = kLegendSwatch + 6 + static_cast<double>(text.size()) * kLegendCharWidth + 18;
    if (x + itemWidth > width - kMargin) {
      x = kMargin;
      y += kLineHeight + 2;
    }
    *out += swatch.empty() ? "" : "<g transform=\"translate(" + Number(x) + "," + Number(y) + ")\">" + swatch + "</g>";
    *out += "<text x=\"" + Number(x + kLegendSwatch + 6) + "\" y=\"" + Number(y + kLegendSwatch - 2) + "\">" + XmlText(text) + "</text>\n";
    x += itemWidth;
  };
  for (const KindStyle& style : kStyles) {
    item("<rect width=\"" + Number(kLegendSwatch) + "\" height=\"" + Number(kLegendSwatch) + "\" fill=\"" + style.fill +
             "\" stroke=\"" + kStripOutline + "\" stroke-width=\"0.5\"/>",
         style.legend);
  }
  item("<path d=\"M0,9 C0,1 12,1 12,9\" fill=\"none\" stroke=\"" + std::string(kLinkColour) +
           "\" stroke-width=\"0.8\" marker-end=\"url(#arrow)\"/>",
       "record to its update");
  *out += "</g>\n";
  return y + kLineHeight + 8 - top;
}

}  // namespace

std::string XmlText(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    uint32_t c = 0;
    if (!DecodeUtf8(text, &at, &c)) c = kReplacementCharacter;
    // XML 1.0 allows no control characters but tab, line feed and carriage return, nor U+FFFE/U+FFFF.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF) c = kReplacementCharacter;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: AppendUtf8(&out, c);
    }
  }
  return out;
}

std::string StoreMapSvg(const std::string& imageName, const std::vector<BankMap>& banks) {
  const double width = 2 * kMargin + kLabelWidth + kStripWidth;
  std::string body;
  double y = kMargin + 14;
  const uint64_t storeSize = banks.empty() ? 0 : banks.front().map.size;
  const std::string title = "smmvar map of " + imageName + ": " + Plural(banks.size(), "bank") + " of " +
                            Hex(storeSize) + " bytes (" + Kib(storeSize) + "), one strip per " +
                            std::to_string(kBytesPerStrip / 1024) + " KiB erase block";
  body += "<text x=\"" + Number(kMargin) + "\" y=\"" + Number(y) + "\" font-size=\"14\" font-weight=\"bold\">" +
          XmlText(title) + "</text>\n";
  y += 12;
  y += Legend(y, width, &body);
  for (const BankMap& bank : banks) y = BankPicture(bank, y, &body).Draw();
  const double height = y + kMargin;

  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(width) + "\" height=\"" + Number(height) +
         "\" viewBox=\"0 0 " + Number(width) + " " + Number(height) +
         "\" font-family=\"DejaVu Sans Mono, monospace\" font-size=\"10\">\n";
  svg += "<title>" + XmlText(title) + "</title>\n";
  svg += "<defs>\n"
         "<pattern id=\"torn\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(45)\">"
         "<rect width=\"6\" height=\"6\" fill=\"#ffb300\"/><rect width=\"2\" height=\"6\" fill=\"#e65100\"/></pattern>\n"
         "<marker id=\"arrow\" viewBox=\"0 0 6 6\" refX=\"5\" refY=\"3\" markerWidth=\"5\" markerHeight=\"5\" orient=\"auto\">"
         "<path d=\"M0,0 L6,3 L0,6 z\" fill=\"" + std::string(kLinkColour) + "\"/></marker>\n"
         "</defs>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  return svg + body + "</svg>\n";
}

std::string ImageMapSvg(const ImageFile& image) {
  const BankChoice choice = ChooseBank(image);
  std::vector<BankMap> banks;
  for (size_t i = 0; i < image.BankCount(); ++i) {
    BankMap bank;
    bank.index = i;
    bank.storedState = choice.stored[i];
    // One bank is the store whatever its state; of two, the service reads the one the states choose.
    bank.current = i == choice.current && (choice.usable || image.BankCount() == 1);
    bank.firmwareVolume = image.Bank(i).FirmwareVolume();
    bank.map = MapStore(LoadBank(image, i)->NvStore());
    banks.push_back(std::move(bank));
  }
  return StoreMapSvg(std::filesystem::path(image.Path()).filename().string(), banks);
}

}  // namespace smmvar
