/*
 * Pins the exact hexadecimal text made from numbers and the directory cut from a module path,
 * using literal inputs alone.
 */
#include <gtest/gtest.h>

#include "HexText.h"
#include "ModulePath.h"

namespace service_host {
namespace {

TEST(HexTextTest, PaddedAndPlainForms) {
  EXPECT_EQ(HexText::Padded(0), L"0x00000000");
  EXPECT_EQ(HexText::Padded(5), L"0x00000005");
  EXPECT_EQ(HexText::Padded(1073), L"0x00000431");
  EXPECT_EQ(HexText::Padded(0xC0000001), L"0xc0000001");
  EXPECT_EQ(HexText::Plain(0), L"0");
  EXPECT_EQ(HexText::Plain(2), L"2");
  EXPECT_EQ(HexText::Plain(193), L"c1");
  EXPECT_EQ(HexText::Plain(0xDEADBEEF), L"deadbeef");
}

TEST(ModulePathTest, DirectoryEndsBeforeTheLastBackslash) {
  EXPECT_EQ(ModulePath::Directory(L"C:\\Relay Dir\\relay-service-host.exe"), L"C:\\Relay Dir");
  // The cut drops the backslash too, so a file in the drive's root gives C: without one.
  EXPECT_EQ(ModulePath::Directory(L"C:\\relay-service-host.exe"), L"C:");
  EXPECT_EQ(ModulePath::Directory(L"\\\\server\\share\\a.b\\host.exe"), L"\\\\server\\share\\a.b");
  // With no backslash there is nothing to cut, and the whole name comes back.
  EXPECT_EQ(ModulePath::Directory(L"relay-service-host.exe"), L"relay-service-host.exe");
}

}  // namespace
}  // namespace service_host
