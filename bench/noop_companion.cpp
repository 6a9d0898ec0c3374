// A companion that does nothing: the floor that a launch is compared with.
int main() { return 0; }
