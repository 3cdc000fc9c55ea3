// A program to sign: the installer check's samples are copies of it.
int main() { return 0; }
