module vyra.example.com/x
require (
	google.golang.org/grpc v1.59.0
