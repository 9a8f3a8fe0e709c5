// treecopy: copies files and directory trees, as `cp` does, with entries in
// flight at once.
int main() { return 1; }
