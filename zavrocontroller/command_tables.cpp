// Command tables: set points (code 310) and switch/mode commands (code 320).
