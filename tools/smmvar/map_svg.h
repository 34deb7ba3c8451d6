// The picture the map command draws of an image's stores: an SVG document with, per bank, its state
// and one horizontal strip per 4 KiB erase block, every region of the store placed by offset and
// coloured by kind (records named when the name fits), arrows from each record to its update, and a
// legend. Every region is one element carrying data-kind, data-offset and data-size attributes, so
// scripts can read the picture as well as people. A bank of too many regions to draw one by one is
// drawn in summary: per strip of whole blocks, the share of its bytes each kind holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "smmvar/store_map.h"

namespace smmvar {

class ImageFile;

struct BankMap {
  size_t index = 0;
  uint8_t storedState = 0xFF;  // the bank's stored State byte
  bool current = false;        // the bank the service reads the store from
  bool firmwareVolume = false;
  StoreMap map;
};

// The SVG document of the banks of the image named imageName.
std::string StoreMapSvg(const std::string& imageName, const std::vector<BankMap>& banks);

// The picture of every bank of an image file, each read as the read commands read a bank, titled
// with the file's name.
std::string ImageMapSvg(const ImageFile& image);

// Text as XML character data or attribute value: markup characters escaped; bytes that are not UTF-8
// and characters XML does not allow become U+FFFD.
std::string XmlText(const std::string& text);

}  // namespace smmvar
