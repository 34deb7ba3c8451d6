// Test-side DER encoder for hand-made certificates: each helper returns the encoded element.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace dertest {

using Bytes = std::vector<uint8_t>;

// Parts are joined in the order given. An empty part adds nothing, which is what lets a test drop
// an element.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Minimal DER length octets.
inline Bytes Length(size_t n) {
  // Up to 127 the length is its own octet. Above that the first octet is 0x80 plus the number of
  // digits, and the digits follow with the most significant first: 128 gives 81 80, 300 gives 82
  // 01 2C.
  if (n < 0x80) return {static_cast<uint8_t>(n)};
  Bytes digits;
  for (size_t v = n; v; v >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(v));
  Bytes out{static_cast<uint8_t>(0x80 | digits.size())};
  out.insert(out.end(), digits.begin(), digits.end());
  return out;
}

// The identifier is a single octet, so tag numbers above 30 cannot be written. The length is taken
// from the finished contents, so nested elements are encoded from the inside out.
inline Bytes Tlv(uint8_t identifier, const Bytes& contents) {
  return Cat({{identifier}, Length(contents.size()), contents});
}

inline Bytes Seq(std::initializer_list<Bytes> items) { return Tlv(0x30, Cat(items)); }
inline Bytes Set(std::initializer_list<Bytes> items) { return Tlv(0x31, Cat(items)); }
// 0xA0 marks the context-specific class and a constructed element: tag 3 gives A3.
inline Bytes Ctx(uint8_t tag, const Bytes& contents) { return Tlv(static_cast<uint8_t>(0xA0 | tag), contents); }
// The value is copied as it stands. DER integers are signed, so a positive value whose top bit is
// set needs a leading 00 from the caller.
inline Bytes Int(const Bytes& value) { return Tlv(0x02, value); }
inline Bytes Bool(uint8_t v) { return Tlv(0x01, {v}); }
inline Bytes Octets(const Bytes& v) { return Tlv(0x04, v); }
// The first byte of v must be the count of unused bits, 00 for whole bytes.
inline Bytes Bits(const Bytes& v) { return Tlv(0x03, v); }
inline Bytes Text(const std::string& s, uint8_t tag = 0x0C) { return Tlv(tag, Bytes(s.begin(), s.end())); }
inline Bytes Utc(const std::string& s) { return Text(s, 0x17); }
inline Bytes Gen(const std::string& s) { return Text(s, 0x18); }

// The first two arcs share one number, so arcs must hold at least two. 1.2.840.113549 becomes 2A,
// 86 48, 86 F7 0D.
inline Bytes OidContents(const std::vector<uint32_t>& arcs) {
  Bytes out;
  auto put = [&](uint32_t v) {
    Bytes digits{static_cast<uint8_t>(v & 0x7F)};
    // Seven bits go into each octet, and the top bit marks those that another octet follows.
    for (v >>= 7; v; v >>= 7) digits.insert(digits.begin(), static_cast<uint8_t>(0x80 | (v & 0x7F)));
    out.insert(out.end(), digits.begin(), digits.end());
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return out;
}

inline Bytes Oid(const std::string& dotted) {
  std::vector<uint32_t> arcs;
  std::stringstream in(dotted);
  std::string part;
  while (std::getline(in, part, '.')) arcs.push_back(static_cast<uint32_t>(std::stoul(part)));
  return Tlv(0x06, OidContents(arcs));
}

inline Bytes Attribute(const std::string& oid, const Bytes& value) { return Seq({Oid(oid), value}); }
inline Bytes Rdn(const std::string& oid, const std::string& value) { return Set({Attribute(oid, Text(value))}); }

// The parts of a certificate, each replaceable with any bytes.
struct CertParts {
  // The value 2 means X.509 version 3, which the extensions in tail require.
  Bytes version = Ctx(0, Int({0x02}));
  Bytes serial = Int({0x01, 0x23});
  Bytes tbsAlgorithm = Seq({Oid("1.2.840.113549.1.1.11"), Tlv(0x05, {})});
  Bytes issuer = Seq({Rdn("2.5.4.6", "XX"), Rdn("2.5.4.3", "Test Issuer")});
  // One date in each time form, so a parser meets both.
  Bytes validity = Seq({Utc("200101000000Z"), Gen("20491231235959Z")});
  Bytes subject = Seq({Rdn("2.5.4.3", "Test Subject")});
  Bytes publicKeyInfo = Seq({Seq({Oid("1.2.840.113549.1.1.1"), Tlv(0x05, {})}), Bits({0x00, 0x30, 0x00})});
  // A single extension: basic constraints, critical, with the CA flag true.
  Bytes tail = Ctx(3, Seq({Seq({Oid("2.5.29.19"), Bool(0xFF), Octets(Seq({Bool(0xFF)}))})}));
  Bytes signatureAlgorithm = Seq({Oid("1.2.840.113549.1.1.11"), Tlv(0x05, {})});
  Bytes signatureValue = Bits({0x00, 0xAB, 0xCD});

  // X.509 fixes this order. Lengths are worked out anew at each call, so a replaced part needs no
  // other change.
  Bytes Tbs() const {
    return Seq({version, serial, tbsAlgorithm, issuer, validity, subject, publicKeyInfo, tail});
  }
  Bytes Build() const { return Seq({Tbs(), signatureAlgorithm, signatureValue}); }
};

}  // namespace dertest
