// Switch and mode commands, code 320.
