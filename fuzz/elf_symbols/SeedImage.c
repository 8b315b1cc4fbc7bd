/* The functions of the fuzzer's seed images: a few, of several sizes. */
int SeedFirst(int a) { return a * 3 + 1; }
int SeedSecond(int a, int b) { return a - b; }
static int SeedHidden(int a) { return a ^ 0x55; }
int _ZN4seed5ThirdEi(int a) { return SeedHidden(a) + SeedFirst(a); }
