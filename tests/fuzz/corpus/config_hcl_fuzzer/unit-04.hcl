
list = [1, "two", [3], { four = 4 },]
object = { inner = "x", deeper { z = 1 } }
block { port = 1 }
labelled "a" "b" {
  port = 2
}
port = 443
