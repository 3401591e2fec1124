namespace emu {
const char *EmulatorVersion() { return "0.1.0"; }
}  // namespace emu
