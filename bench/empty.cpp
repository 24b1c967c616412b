// An empty program, linked as keltavox, kvzip and kvunzip are: the floor of
// the start-up figure (bench.py --only startup).
int main() { return 0; }
