// smmvar map: an SVG picture of the stores of an NVRAM image, read as inspect reads them.
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "smmvar/image_file.h"
#include "smmvar/image_store.h"
#include "smmvar/map_svg.h"

namespace smmvar {
namespace {

constexpr const char* kSvgOption = "svg";
constexpr const char* kStandardOutput = "-";

const std::string kUsage = std::string(
    "usage: smmvar map --image FILE [--store-size N] [--banks 1|2] --svg OUT\n\n"
    "Draws the stores of an NVRAM image as an SVG picture, from the image alone (the firmware does not\n"
    "run): for each bank its State byte and whether the service reads it, then one strip per 4 KiB\n"
    "erase block with every record placed by offset and coloured by kind - live (the current data),\n"
    "superseded by an update, deleted, uncommitted or torn (the record walk steps over it), unlinked\n"
    "(an update record no chain reaches) - an arrow from each record to its update, the headers, the\n"
    "free space and the GUID table at the end, and a legend. Records show their name where it fits\n"
    "and every detail as a tooltip. Each record is an element of class \"record\" (the other regions\n"
    "\"region\") with the attributes data-kind, data-offset and data-size. A bank of more than 20000\n"
    "regions is drawn in summary (its group has data-summary=\"true\"): at most 512 strips, each\n"
    "standing for whole erase blocks and showing the bytes each kind holds there as elements of class\n"
    "\"share\" with the same attributes, so that the picture stays small (a few MB at most). OUT is\n"
    "replaced only by a whole picture.\n\n"
    "options:\n") + kImageOptionsUsage +
    "  --svg OUT         the SVG file to write; '-' writes the picture to standard output\n";

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

int Map(const std::vector<std::string>& argv) {
  std::set<std::string> valueOptions = ReadCommandValueOptions();
  valueOptions.insert(kSvgOption);
  Args args(argv, valueOptions, {});
  args.Positional(0);
  const std::string out = args.Required(kSvgOption);
  if (out.empty()) throw UsageError{"--svg needs a file name"};
  const ImageFile image = ImageFile::Open(ImageOptionsFrom(args));
  if (out != kStandardOutput && SameFile(out, image.Path())) {
    throw CommandError{"--svg '" + out + "' is the image file itself; the picture goes to a file of its own"};
  }
  const std::string svg = ImageMapSvg(image);
  if (out == kStandardOutput) {
    std::fwrite(svg.data(), 1, svg.size(), stdout);
  } else {
    ReplaceFile(out, reinterpret_cast<const uint8_t*>(svg.data()), svg.size(), "'" + out + "'");
  }
  return kExitOk;
}

}  // namespace

Command MapCommand() { return {"map", nullptr, "draw the store of an NVRAM image as an SVG picture", kUsage, Map}; }

}  // namespace smmvar
