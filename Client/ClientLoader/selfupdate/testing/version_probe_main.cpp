// tav-version-probe: an executable that exists only for its version resource, which the version
// tests read.
int main() { return 0; }
