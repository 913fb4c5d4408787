// Set-point commands, code 310.
