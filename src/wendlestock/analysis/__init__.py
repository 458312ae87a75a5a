"""Static analyses over scanned COBOL programs."""
