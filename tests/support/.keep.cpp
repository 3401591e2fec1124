// Keeps the test support library non-empty before any helper lands in this folder.
namespace test_support_anchor {
int anchor = 0;
}
