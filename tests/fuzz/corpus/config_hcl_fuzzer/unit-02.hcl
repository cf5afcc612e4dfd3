# hash
a = 1 // after a value
/* block
   b = 2
*/ c = "# not a comment"
